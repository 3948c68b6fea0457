#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick_receipt {

// True when path is a clean path strictly under the tmp root, the only
// artifacts a receipt may name. Else false with "artifact path must be a
// clean path under the tmp root".
bool managedPath(const device_artifact_lifecycle::Options& options, const std::string& path,
                 std::string* error);

}  // namespace tarnwick_receipt
