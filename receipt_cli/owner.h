#pragma once

#include <string>

#include "lifecycle/lifecycle.h"
#include "lifecycle/receipts.h"

namespace tarnwick_receipt {

// Names the operation owner in *receipt: the current boot identity, pid and
// the start time of process pid, all read under options.procRoot as the
// reconcile pass reads them. False with "operation owner is not running" or
// "boot identity unavailable"; *receipt is then unchanged.
bool takeOwner(const device_artifact_lifecycle::Options& options, int pid,
               device_artifact_lifecycle::Receipt* receipt, std::string* error);

}  // namespace tarnwick_receipt
