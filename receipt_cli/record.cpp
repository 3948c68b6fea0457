/*
 * Writes a receipt for a file that already exists. Path, phase and owner are checked first, then
 * the file is hashed, and only then is the root opened, because that step may create it. The lock
 * comes last and covers just the choice of a name and the save.
 */
#include "receipt_cli/record.h"

#include "lifecycle/receipt_writer.h"
#include "receipt_cli/phase.h"
#include "receipt_cli/receipt_root.h"
#include "workspace/fd.h"

namespace tarnwick_receipt {

using task_workspace::detail::Fd;

bool recordArtifact(const Request& request, Lease* lease, std::string* error) {
  const device_artifact_lifecycle::Options& options = request.options;
  const std::string& path = request.positional.front();
  device_artifact_lifecycle::Receipt& receipt = lease->receipt;
  if (!device_artifact_lifecycle::managedPath(options, path, error) ||
      !knownPhase(request.phase, error) ||
      !device_artifact_lifecycle::nameOwner(options, request.owner, &receipt, error)) {
    return false;
  }
  // Hashed before the lock is taken, so that a cleanup does not wait for it.
  if (!device_artifact_lifecycle::inspectIdentity(path, &receipt.identity, options.maxBytes,
                                                  error)) {
    return false;
  }
  receipt.phase = request.phase;
  receipt.reference = request.reference;

  Fd root(openReceiptRoot(request, true, error));
  // The device compared here comes from the inspection above, so this test cannot move ahead of
  // it.
  if (root.get() < 0 || !onArtifactFileSystem(root.get(), receipt.identity.device, error)) {
    return false;
  }
  Fd lock(lockReceiptRoot(request, root.get(), error));
  // Names are drawn as a pair; with no file to create, the alias goes unused.
  std::string alias;
  // Drawing and saving share one hold of the lock, so no other command that takes it can claim the
  // name in between.
  return lock.get() >= 0 &&
         device_artifact_lifecycle::drawReceiptNames(root.get(), &alias, &lease->name, error) &&
         device_artifact_lifecycle::saveReceipt(root.get(), lease->name, receipt, error);
}

}  // namespace tarnwick_receipt
