#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace device_artifact_lifecycle {

// True for an absolute path shorter than 4096 bytes without a trailing slash
// and without empty, "." or ".." components or line feeds and carriage
// returns in any component. Paths are accepted or refused, never normalised.
bool cleanPath(const std::string& path);

// True when both paths are clean and path lies strictly below root.
bool under(const std::string& path, const std::string& root);

// Opens the parent directory of a clean path by walking from "/" without
// following links, and stores the final component in *name (which must not
// be null). Returns the descriptor, owned by the caller, or -1 with errno set
// (EINVAL for a path that is not clean, else that of the failed open).
int openParent(const std::string& path, std::string* name);

// Status of the final name of path, without following it. On false, errno is
// that of the step that failed (ENOENT for a missing name or directory).
bool safeStat(const std::string& path, struct stat* status);

}  // namespace device_artifact_lifecycle
