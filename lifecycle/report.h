#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// Appends one row and counts it under its disposition: "deleted",
// "active-required", "recovery-pending", or unknown for any other text. A
// "recovery-pending" or unknown row clears complete.
void add(Report* report, const Identity& identity, const std::string& disposition,
         const std::string& reason);

}  // namespace device_artifact_lifecycle
