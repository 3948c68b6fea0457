#pragma once

#include <string>

namespace device_artifact_lifecycle {

// Renames fromDirectory/from to toDirectory/to only when nothing is at the
// target (RENAME_NOREPLACE): EEXIST instead of a replacement. Fails with
// EINVAL or ENOSYS where the kernel or file system cannot refuse that way.
bool renameNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                     const std::string& to);

// True when the last renameNoReplace failed because the kernel or file
// system has no such rename (errno EINVAL or ENOSYS).
bool noReplaceUnsupported();

// Moves the object at fromDirectory/from back to toDirectory/to without ever
// losing an entry that took the target name meanwhile. Without
// RENAME_NOREPLACE a regular file is linked to the target (EEXIST rather
// than a replacement) and then unlinked from its old name, and a directory
// is renamed plainly, which can replace at most an empty directory.
bool moveBackNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                       const std::string& to, bool directory);

// Test seam: while set, renameNoReplace fails with EINVAL, as on a kernel
// or file system without RENAME_NOREPLACE.
void forceNoReplaceUnavailable(bool force);

}  // namespace device_artifact_lifecycle
