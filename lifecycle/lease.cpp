#include "lifecycle/lease.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "lifecycle/identity.h"
#include "lifecycle/paths.h"
#include "workspace/fd.h"
#include "workspace/retry.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::retry;

sigset_t breakSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  return set;
}

// Ignored, the signal of a break that reaches a thread not blocking it is
// dropped instead of ending the process; blocked, it is never dropped but
// queued. Setting the disposition drops what is queued, so it is set once.
bool prepareBreakSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGRTMIN, &ignore, nullptr);
  const sigset_t set = breakSignal();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return true;
}

}  // namespace

LeaseState takeWriteLease(int fd) {
  static const bool prepared = prepareBreakSignal();
  static_cast<void>(prepared);
  // Where the signal cannot be named, SIGIO is sent instead; the break still
  // shows in heldLeaseState.
  ::fcntl(fd, F_SETSIG, SIGRTMIN);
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

void releaseBrokenLeases() {
  const sigset_t set = breakSignal();
  const timespec now{0, 0};
  siginfo_t info{};
  while (::sigtimedwait(&set, &info, &now) > 0) {
    // A signal queued for a descriptor that has been closed and reused since
    // finds a lease that is still held, or none: neither is released.
    if (heldLeaseState(info.si_fd) != LeaseState::kHeld) releaseLease(info.si_fd);
  }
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
