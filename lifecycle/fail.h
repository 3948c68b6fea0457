#pragma once

#include <string>

namespace device_artifact_lifecycle {

// Replaces *error with message when error is not null.
inline void fail(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
}

}  // namespace device_artifact_lifecycle
