#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// The dispositions a pass gives its rows.
inline constexpr char kDeleted[] = "deleted";
inline constexpr char kActiveRequired[] = "active-required";
inline constexpr char kRecoveryPending[] = "recovery-pending";
inline constexpr char kUnknown[] = "unknown";

// Appends one row and counts it under its disposition: "deleted",
// "active-required", "recovery-pending", or unknown for any other text. A
// "recovery-pending" or unknown row clears complete.
void add(Report* report, const Identity& identity, const std::string& disposition,
         const std::string& reason);

}  // namespace device_artifact_lifecycle
