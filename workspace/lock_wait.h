#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "workspace/fail.h"
#include "workspace/root.h"
#include "workspace/stop_signals.h"

namespace task_workspace::detail {

// How often a waiting caller tries the lock again. A cleanup pass holds it
// for well over this, so polling costs little and needs no signal or timer.
inline constexpr std::chrono::milliseconds kLockRetryInterval{25};

// What a pending stop signal does to a wait for the lock.
enum class OnStop { kGiveUp, kKeepWaiting };

// Takes the workspace root's lock as serialize does, but while another
// holder has it (EWOULDBLOCK) tries again until bound has passed since the
// call. Returns the locked descriptor, owned by the caller, or -1 with the
// text and errno of the last serialize attempt: a lock still held at the end
// of the wait fails with "lock workspace root" and the system text for
// EWOULDBLOCK; an unsafe lock file fails at once. With kGiveUp a pending
// stop signal (see stop_signals.h) ends the wait with kInterrupted and errno
// EINTR; kKeepWaiting is for undoing work after a stop.
inline int serializeWithin(int root, std::chrono::milliseconds bound, std::string* error,
                           OnStop onStop = OnStop::kGiveUp) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // serialize leaves errno alone for an unsafe lock file; a stale
    // EWOULDBLOCK from the last attempt must not pass for a held lock.
    errno = 0;
    const int fd = serialize(root, error);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    if (onStop == OnStop::kGiveUp && stopRequested()) {
      fail(error, kInterrupted);
      errno = EINTR;
      return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -1;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(remaining < kLockRetryInterval ? remaining : kLockRetryInterval);
  }
}

}  // namespace task_workspace::detail
