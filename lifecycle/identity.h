#pragma once

#include <sys/stat.h>

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// An unhashed identity of path from a status record: bytes is st_size for a
// regular file and 0 otherwise; directory is set for a directory.
Identity fromStat(const std::string& path, const struct stat& status);

// True when both identities name the same artifact: equal path, device,
// inode, bytes and directory flag, and with compareDigest also equal digests.
bool identityMatches(const Identity& expected, const Identity& actual, bool compareDigest);

}  // namespace device_artifact_lifecycle
