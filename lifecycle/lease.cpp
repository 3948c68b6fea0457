#include "lifecycle/lease.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "lifecycle/identity.h"
#include "lifecycle/paths.h"
#include "workspace/fd.h"
#include "workspace/retry.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::retry;

}  // namespace

LeaseState takeWriteLease(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return LeaseState::kHeld;
  return errno == EAGAIN ? LeaseState::kRefused : LeaseState::kUnavailable;
}

LeaseState heldLeaseState(int fd) {
  // A break in progress reads as the type the lease is being broken to
  // (F_RDLCK or F_UNLCK), never as F_WRLCK.
  return ::fcntl(fd, F_GETLEASE) == F_WRLCK ? LeaseState::kHeld : LeaseState::kRefused;
}

void releaseLease(int fd) {
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

LeaseState probeWriteLease(const Identity& identity) {
  std::string name;
  const Fd parent(openParent(identity.path, &name));
  if (parent.get() < 0) return LeaseState::kUnavailable;
  return probeWriteLeaseAt(parent.get(), name, identity);
}

LeaseState probeWriteLeaseAt(int directory, const std::string& name, const Identity& identity) {
  // Testing the name first keeps the probe from opening, and so breaking a
  // lease on, some other object that took the name.
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || !sameObject(status, identity)) {
    return LeaseState::kUnavailable;
  }
  // O_NONBLOCK: where another process holds a lease, the open fails at once
  // with EWOULDBLOCK instead of waiting for the break.
  const Fd file(retry([&] {
    return ::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (file.get() < 0) return errno == EWOULDBLOCK ? LeaseState::kRefused : LeaseState::kUnavailable;
  if (::fstat(file.get(), &status) != 0 || !sameObject(status, identity)) {
    return LeaseState::kUnavailable;
  }
  const LeaseState state = takeWriteLease(file.get());
  if (state == LeaseState::kHeld) releaseLease(file.get());
  return state;
}

}  // namespace device_artifact_lifecycle
