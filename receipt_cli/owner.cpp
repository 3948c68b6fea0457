/*
 * Fills in the owner part of a receipt. Start time and boot identity are read into locals first,
 * so a failure of either returns before the receipt is touched.
 */
#include "receipt_cli/owner.h"

#include <cstdint>

#include "lifecycle/process.h"
#include "lifecycle/reasons.h"
#include "workspace/fail.h"

namespace tarnwick_receipt {

using task_workspace::detail::fail;

bool takeOwner(const device_artifact_lifecycle::Options& options, int pid,
               device_artifact_lifecycle::Receipt* receipt, std::string* error) {
  std::uint64_t start = 0;
  if (!device_artifact_lifecycle::processStart(options, pid, &start)) {
    return fail(error, "operation owner is not running");
  }
  std::string boot = device_artifact_lifecycle::bootId(options);
  // A receipt without a boot identity could never tell its owner's end.
  if (boot.empty()) return fail(error, device_artifact_lifecycle::kNoBoot);
  // A pid can be reused; the boot identity and start time beside it tell the owner from a later
  // process.
  receipt->boot = std::move(boot);
  receipt->pid = pid;
  receipt->start = start;
  return true;
}

}  // namespace tarnwick_receipt
