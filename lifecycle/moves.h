#pragma once

#include <string>

namespace device_artifact_lifecycle {

// How a rename that must not replace its target ended.
enum class Move {
  kMoved,         // the object is under its new name
  kTargetExists,  // something already has the new name; nothing moved
  kUnsupported,   // the kernel or file system cannot refuse to replace
  kFailed,        // any other failure; errno tells which
};

// Renames fromDirectory/from to toDirectory/to only when nothing is at the
// target (RENAME_NOREPLACE). kUnsupported stands for EINVAL and ENOSYS, which
// the kernel answers where it cannot refuse that way.
Move renameNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                     const std::string& to);

// Moves the object at fromDirectory/from back to toDirectory/to without ever
// losing an entry that took the target name meanwhile. Without
// RENAME_NOREPLACE a regular file is linked to the target (EEXIST rather
// than a replacement) and then unlinked from its old name, and a directory
// is renamed plainly, which can replace at most an empty directory.
bool moveBackNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                       const std::string& to, bool directory);

}  // namespace device_artifact_lifecycle
