#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick_test {

// The inspected identity of path (hashed up to 1 MiB); a failure to inspect
// it fails the calling test.
device_artifact_lifecycle::Identity inspectedIdentity(const std::string& path);

}  // namespace tarnwick_test
