#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "workspace/fail.h"
#include "workspace/fd.h"
#include "workspace/retry.h"
#include "workspace/walk.h"

namespace task_workspace::detail {

inline constexpr mode_t kPermissionBits = 07777;
inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kGroupOtherWriteBits = 022;
inline constexpr char kLockName[] = ".reclaim.lock";

// True when status describes a private file: a regular file owned by the
// effective user id with permission bits exactly 0600 (no set-id or sticky
// bits) and at least one and at most maxLinks links.
inline bool privateFile(const struct stat& status, nlink_t maxLinks) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & kPermissionBits) == kPrivateFileMode && status.st_nlink >= 1 &&
         status.st_nlink <= maxLinks;
}

// True when status describes a directory owned by the effective user id and,
// with exactMode set, its permission bits are exactly 0700 (no set-id or
// sticky bits); with exactMode clear, neither group nor others may write it.
inline bool ownedDirectory(const struct stat& status, bool exactMode) {
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return false;
  if (exactMode) return (status.st_mode & kPermissionBits) == kPrivateDirectoryMode;
  return (status.st_mode & kGroupOtherWriteBits) == 0;
}

// Applies the flock operation to fd, repeating it when a signal interrupts
// it. On false errno is the one flock set.
inline bool lock(int fd, int operation) {
  return retry([&] { return ::flock(fd, operation); }) == 0;
}

// Opens the workspace root by a walk from "/" that follows no symbolic link
// and verifies that it is a directory owned by the effective user with mode
// exactly 0700. With create set, the last component (never an intermediate
// one) is made with mode 0700 when missing, and its parent is then flushed.
// Returns a read-only descriptor owned by the caller, or -1 with errno set:
// EINVAL for a path that is not clean (see pathFault); EACCES for a wrong owner, type or mode;
// otherwise that of the failed call, so ENOENT tells that the root or a directory above it does not
// exist. Nothing that was created is removed on failure.
inline int openRoot(const std::string& root, bool create, std::string* error) {
  // The whole path is judged before anything is opened, so an unsafe path
  // is refused as such even when a directory before the bad component is
  // missing; a missing prefix must not pass for a root not yet created.
  switch (pathFault(root)) {
    case PathFault::kNone:
      break;
    case PathFault::kNotAbsolute:
      fail(error, "workspace root must be an absolute directory path");
      errno = EINVAL;
      return -1;
    case PathFault::kUnsafeComponent:
      fail(error, "workspace root has an unsafe path component");
      errno = EINVAL;
      return -1;
  }

  Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    systemFail(error, "open root");
    return -1;
  }
  std::string name;
  Fd parent(descend(std::move(top), root, &name));
  if (parent.get() < 0) {
    systemFail(error, "open workspace root component");
    return -1;
  }
  if (create) {
    if (::mkdirat(parent.get(), name.c_str(), kPrivateDirectoryMode) == 0) {
      // Artifacts are moved into the new root right away; its own entry
      // must survive a crash first.
      if (::fsync(parent.get()) != 0) {
        systemFail(error, "create workspace root");
        return -1;
      }
    } else if (errno != EEXIST) {
      systemFail(error, "create workspace root");
      return -1;
    }
  }
  Fd current(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  parent.reset();
  if (current.get() < 0) {
    systemFail(error, "open workspace root component");
    return -1;
  }

  struct stat status {};
  if (::fstat(current.get(), &status) != 0 || !ownedDirectory(status, true)) {
    current.reset();
    fail(error, "workspace root must be owned by this UID with mode 0700");
    errno = EACCES;
    return -1;
  }
  return current.release();
}

// Takes the exclusive run lock of the workspace root whose descriptor is
// root: ".reclaim.lock" in it, created with mode 0600 when missing, must be
// a regular file owned by the effective user with mode exactly 0600 and one
// link. Never waits: a lock held through another open of the file fails at
// once (errno EWOULDBLOCK). Returns the locked descriptor, owned by the
// caller, or -1; closing the descriptor releases the lock. The lock file is
// never removed.
inline int serialize(int root, std::string* error) {
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open;
  // the type test below then refuses it.
  Fd file(::openat(root, kLockName, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                   kPrivateFileMode));
  if (file.get() < 0) {
    systemFail(error, "open workspace serialization lock");
    return -1;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !privateFile(status, 1)) {
    fail(error, "unsafe workspace serialization lock");
    return -1;
  }
  if (!lock(file.get(), LOCK_EX | LOCK_NB)) {
    systemFail(error, "lock workspace root");
    return -1;
  }
  return file.release();
}

}  // namespace task_workspace::detail
