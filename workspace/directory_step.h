#pragma once

#include <fcntl.h>

#include <cerrno>

namespace task_workspace::detail {

// Opens the directory name under directory without following a link: for
// reading where the caller may list it, else as a path-only descriptor
// where it may only search it (Android's /data, mode 0771 of the system
// user, is such a directory for the shell user on the way to
// /data/local/tmp). A path-only descriptor serves as the base of further
// *at calls but cannot be listed or flushed. -1 with errno set otherwise
// (that of the read open when the path-only open fails too).
inline int openDirectoryStep(int directory, const char* name) {
  const int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  const int searched = ::openat(directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (searched < 0) errno = EACCES;
  return searched;
}

}  // namespace task_workspace::detail
