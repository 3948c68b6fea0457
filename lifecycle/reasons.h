#pragma once

namespace device_artifact_lifecycle {

// Texts that more than one module gives as a report row's reason or as an
// error, so that the same cause always reads the same.
inline constexpr char kBudgetExhausted[] = "hash budget exhausted";
inline constexpr char kHashUnavailable[] = "artifact hash exceeds limit or cannot be read";
inline constexpr char kNoBoot[] = "boot identity unavailable";
// The processes under the process root cannot all be seen or read.
inline constexpr char kInventoryUnavailable[] = "process inventory unavailable";

}  // namespace device_artifact_lifecycle
