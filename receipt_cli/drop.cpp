/*
 * Deletes one receipt record by name. The root is opened without being created, and the record is
 * loaded under the lock before its name is unlinked.
 */
#include "receipt_cli/drop.h"

#include <fcntl.h>
#include <unistd.h>

#include "lifecycle/receipt_writer.h"
#include "receipt_cli/receipt_root.h"
#include "workspace/fail.h"
#include "workspace/fd.h"

namespace tarnwick_receipt {

using task_workspace::detail::Fd;
using task_workspace::detail::systemFail;

bool dropLease(const Request& request, std::string* error) {
  const std::string& name = request.positional.front();
  // The name is used relative to the root descriptor below, so its form is settled before anything
  // is opened.
  if (!device_artifact_lifecycle::receiptRecordName(name)) {
    return task_workspace::detail::fail(error, device_artifact_lifecycle::kUnknownReceipt);
  }
  Fd root(openReceiptRoot(request, false, error));
  if (root.get() < 0) return false;
  Fd lock(lockReceiptRoot(request, root.get(), error));
  device_artifact_lifecycle::Receipt receipt;
  if (lock.get() < 0 || !device_artifact_lifecycle::loadReceipt(root.get(), name, &receipt, error))
    return false;
  if (::unlinkat(root.get(), name.c_str(), 0) != 0) {
    return systemFail(error, "remove receipt record");
  }
  // The removal is durable only once the directory is flushed; if that fails, the command reports
  // failure although the name is already gone.
  if (::fsync(root.get()) != 0) return systemFail(error, "flush receipt root");
  return true;
}

}  // namespace tarnwick_receipt
