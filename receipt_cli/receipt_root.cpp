/*
 * Adapts a request to the workspace helpers that open and lock a root, and compares file systems.
 * Opening comes first, since the other two functions work on the descriptor it returns.
 */
#include "receipt_cli/receipt_root.h"

#include <sys/stat.h>

#include <chrono>

#include "workspace/fail.h"
#include "workspace/root.h"

namespace tarnwick_receipt {

using task_workspace::detail::fail;

int openReceiptRoot(const Request& request, bool create, std::string* error) {
  return task_workspace::detail::openRoot(request.options.receiptRoot, create, error);
}

int lockReceiptRoot(const Request& request, int root, std::string* error,
                    task_workspace::detail::OnStop onStop) {
  // The wait is passed on in milliseconds, so a lock wait of 2 seconds becomes 2000.
  return task_workspace::detail::serializeWithin(
      root, std::chrono::duration_cast<std::chrono::milliseconds>(request.lockWait), error, onStop);
}

bool onArtifactFileSystem(int root, std::uint64_t device, std::string* error) {
  struct stat status {};
  if (::fstat(root, &status) != 0) {
    return task_workspace::detail::systemFail(error, "receipt root unavailable");
  }
  if (static_cast<std::uint64_t>(status.st_dev) != device) {
    return fail(error, kOtherFileSystem);
  }
  return true;
}

}  // namespace tarnwick_receipt
