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
namespace {

bool noReplaceForcedUnavailable = false;

}  // namespace

bool renameNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                     const std::string& to) {
  if (noReplaceForcedUnavailable) {
    errno = EINVAL;
    return false;
  }
  // Called through syscall(2) because not every C library of the target
  // platform wraps renameat2.
  return ::syscall(SYS_renameat2, fromDirectory, from.c_str(), toDirectory, to.c_str(),
                   RENAME_NOREPLACE) == 0;
}

bool noReplaceUnsupported() {
  return errno == EINVAL || errno == ENOSYS;
}

bool moveBackNoReplace(int fromDirectory, const std::string& from, int toDirectory,
                       const std::string& to, bool directory) {
  if (renameNoReplace(fromDirectory, from, toDirectory, to)) return true;
  if (!noReplaceUnsupported()) return false;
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

void forceNoReplaceUnavailable(bool force) {
  noReplaceForcedUnavailable = force;
}

}  // namespace device_artifact_lifecycle
