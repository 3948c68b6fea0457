#include "receipt_cli/phase.h"

#include <sys/stat.h>

#include "lifecycle/receipt_writer.h"
#include "receipt_cli/receipt_root.h"
#include "workspace/fail.h"
#include "workspace/fd.h"

namespace tarnwick_receipt {
namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::Receipt;
using task_workspace::detail::fail;
using task_workspace::detail::Fd;

bool leavesWriting(const Receipt& receipt, const std::string& phase) {
  return receipt.phase == device_artifact_lifecycle::kPhaseWriting &&
         phase != device_artifact_lifecycle::kPhaseWriting;
}

bool sameRecordedObject(const Identity& a, const Identity& b) {
  return a.path == b.path && a.device == b.device && a.inode == b.inode;
}

// The artifact's identity afresh, hashed after *before was taken; it must
// still be the recorded object.
bool refreshIdentity(const Request& request, const Identity& recorded, Identity* current,
                     struct stat* before, std::string* error) {
  if (!device_artifact_lifecycle::managedPath(request.options, recorded.path, error) ||
      !device_artifact_lifecycle::inspectArtifact(recorded.path, request.options.maxBytes, current,
                                                  before, error)) {
    return false;
  }
  if (current->device != recorded.device || current->inode != recorded.inode) {
    return fail(error, "artifact is no longer the recorded file");
  }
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

  // Leaving "writing" hashes the artifact before the lock is taken, so that
  // a cleanup never waits for it (up to the hash limit of reading). The
  // outcome counts under the lock only for the record it was taken for and a
  // file unchanged since; otherwise, after a writer got in between, the
  // identity is taken again under the lock.
  Receipt unlocked;
  Identity fresh;
  struct stat before {};
  std::string hashError;
  const bool hashed =
      device_artifact_lifecycle::loadReceipt(root.get(), lease->name, &unlocked, nullptr) &&
      leavesWriting(unlocked, phase);
  const bool hashFailed =
      hashed && !refreshIdentity(request, unlocked.identity, &fresh, &before, &hashError);

  Fd lock(lockReceiptRoot(request, root.get(), error));
  Receipt& receipt = lease->receipt;
  if (lock.get() < 0 ||
      !device_artifact_lifecycle::loadReceipt(root.get(), lease->name, &receipt, error)) {
    return false;
  }
  if (leavesWriting(receipt, phase)) {
    const bool current = hashed && sameRecordedObject(receipt.identity, unlocked.identity);
    if (current && hashFailed) return fail(error, hashError.c_str());
    if (!(current && device_artifact_lifecycle::unchangedSince(fresh.path, before)) &&
        !refreshIdentity(request, receipt.identity, &fresh, &before, error)) {
      return false;
    }
    receipt.identity = fresh;
  }
  receipt.phase = phase;
  return device_artifact_lifecycle::saveReceipt(root.get(), lease->name, receipt, error);
}

}  // namespace tarnwick_receipt
