#pragma once

#include <signal.h>

namespace task_workspace::detail {

// The error text of work that stopped because a stop was requested.
inline constexpr char kInterrupted[] = "interrupted";

// The requests to stop that a user sends: SIGINT (Ctrl-C) and SIGTERM.
inline sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks the stop signals for the rest of the process's life, without a
// handler: one that arrives stays pending, so no step is cut short midway
// and the work asks for it between steps with stopRequested. A blocked
// signal also cuts no wait short: a wait that may be long (for input, for a
// lock) must ask as it goes. The process ends with the exit status it
// chooses; a pending signal goes with it.
inline void blockStopSignals() {
  const sigset_t set = stopSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// True when a stop signal is pending, which it can only be while blocked.
// Asking leaves it pending, so every later question gets the same answer.
inline bool stopRequested() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

}  // namespace task_workspace::detail
