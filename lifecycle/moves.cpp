#include "lifecycle/moves.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace device_artifact_lifecycle {

Move renameNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                     const std::string& to) {
  // Called through syscall(2) because not every C library of the target
  // platform wraps renameat2.
  if (::syscall(SYS_renameat2, fromDirectory, from.c_str(), toDirectory, to.c_str(),
                RENAME_NOREPLACE) == 0) {
    return Move::kMoved;
  }
  if (errno == EEXIST) return Move::kTargetExists;
  if (errno == EINVAL || errno == ENOSYS) return Move::kUnsupported;
  return Move::kFailed;
}

bool moveBackNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                       const std::string& to, bool directory) {
  switch (renameNoReplace(fromDirectory, from, toDirectory, to)) {
    case Move::kMoved:
      return true;
    case Move::kTargetExists:
    case Move::kFailed:
      return false;
    case Move::kUnsupported:
      break;
  }
  if (directory) {
    // A rename over an existing directory succeeds only when that one is
    // empty, and over anything else not at all: no entry is lost.
    return ::renameat(fromDirectory, from.c_str(), toDirectory, to.c_str()) == 0;
  }
  // A link never replaces its target. A crash between the two calls leaves
  // the file under both names, which the reconcile pass reports.
  if (::linkat(fromDirectory, from.c_str(), toDirectory, to.c_str(), 0) != 0) return false;
  return ::unlinkat(fromDirectory, from.c_str(), 0) == 0;
}

}  // namespace device_artifact_lifecycle
