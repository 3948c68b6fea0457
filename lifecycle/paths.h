#pragma once

#include <string>

#include "workspace/walk.h"

namespace device_artifact_lifecycle {

// The clean-path rules and the walk from "/" are the workspace's: cleanPath
// (absolute, shorter than 4096 bytes, no trailing slash, no empty, "." or
// ".." component, no line feed or carriage return) and openParent.
using task_workspace::detail::cleanPath;
using task_workspace::detail::openParent;

// True when both paths are clean and path lies strictly below root.
bool under(const std::string& path, const std::string& root);

}  // namespace device_artifact_lifecycle
