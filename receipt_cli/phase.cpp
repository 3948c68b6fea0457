#include "receipt_cli/phase.h"

#include "lifecycle/receipts.h"
#include "receipt_cli/managed_path.h"
#include "receipt_cli/receipt_root.h"
#include "workspace/fail.h"
#include "workspace/fd.h"

namespace tarnwick_receipt {
namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::kPhaseWriting;
using task_workspace::detail::fail;
using task_workspace::detail::Fd;

// The artifact's identity now, which must still be the recorded object.
bool refreshIdentity(const Request& request, Identity* identity, std::string* error) {
  Identity current;
  if (!managedPath(request.options, identity->path, error) ||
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
  if (!leaseName(lease->name)) return fail(error, kUnknownLease);
  Fd root(openReceiptRoot(request, false, error));
  if (root.get() < 0) return false;
  Fd lock(lockReceiptRoot(request, root.get(), error));
  device_artifact_lifecycle::Receipt& receipt = lease->receipt;
  if (lock.get() < 0 || !loadLease(root.get(), lease->name, &receipt, error)) return false;
  if (receipt.phase == kPhaseWriting && phase != kPhaseWriting &&
      !refreshIdentity(request, &receipt.identity, error)) {
    return false;
  }
  receipt.phase = phase;
  return saveLease(root.get(), *lease, error);
}

}  // namespace tarnwick_receipt
