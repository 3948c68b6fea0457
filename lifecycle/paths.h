#pragma once

#include <sys/stat.h>

#include <cstdint>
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

// Status of the final name of path, without following it. On false, errno is
// that of the step that failed (ENOENT for a missing name or directory).
bool safeStat(const std::string& path, struct stat* status);

}  // namespace device_artifact_lifecycle
