#include "receipt_cli/phase.h"

#include "lifecycle/receipt_writer.h"
#include "receipt_cli/receipt_root.h"
#include "workspace/fail.h"
#include "workspace/fd.h"

namespace tarnwick_receipt {
namespace {

using device_artifact_lifecycle::Identity;
using task_workspace::detail::fail;
using task_workspace::detail::Fd;

constexpr char kWriting[] = "writing";

// The artifact's identity now, which must still be the recorded object.
bool refreshIdentity(const Request& request, Identity* identity, std::string* error) {
  Identity current;
  if (!device_artifact_lifecycle::managedPath(request.options, identity->path, error) ||
      !device_artifact_lifecycle::inspectIdentity(identity->path, &current,
                                                  request.options.maxBytes, error)) {
    return false;
  }
  if (current.device != identity->device || current.inode != identity->inode) {
    return fail(error, "artifact is no longer the recorded file");
  }
  *identity = current;
  return true;
}

}  // namespace

bool knownPhase(const std::string& phase, std::string* error) {
  return device_artifact_lifecycle::receiptPhase(phase) || fail(error, "invalid receipt phase");
}

bool changePhase(const Request& request, Lease* lease, std::string* error) {
  lease->name = request.positional[0];
  const std::string& phase = request.positional[1];
  if (!knownPhase(phase, error)) return false;
  if (!device_artifact_lifecycle::receiptRecordName(lease->name)) {
    return fail(error, device_artifact_lifecycle::kUnknownReceipt);
  }
  Fd root(openReceiptRoot(request, false, error));
  if (root.get() < 0) return false;
  Fd lock(lockReceiptRoot(request, root.get(), error));
  device_artifact_lifecycle::Receipt& receipt = lease->receipt;
  if (lock.get() < 0 || !device_artifact_lifecycle::loadReceipt(root.get(), lease->name, &receipt, error)) return false;
  if (receipt.phase == kWriting && phase != kWriting &&
      !refreshIdentity(request, &receipt.identity, error)) {
    return false;
  }
  receipt.phase = phase;
  return device_artifact_lifecycle::saveReceipt(root.get(), lease->name, receipt, error);
}

}  // namespace tarnwick_receipt
