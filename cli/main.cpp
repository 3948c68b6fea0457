#include <signal.h>
#include <sys/stat.h>

#include "cli/arguments.h"
#include "cli/dispatch.h"
#include "cli/usage.h"
#include "frontend/exit_status.h"

int main(int argc, char** argv) {
  // The receipt root, its lock file and its records are created with exact
  // modes (0700, 0600) that a caller's umask must not narrow: a root made
  // 0500 or a lock made 0400 would fail every later run.
  ::umask(077);
  // The kernel signals a write-lease holder with SIGIO when another open
  // breaks the lease; removals learn of breaks by asking, and the default
  // action would end the run.
  ::signal(SIGIO, SIG_IGN);
  tarnwick::Invocation invocation;
  if (!tarnwick::parseArguments(argc, argv, &invocation)) {
    tarnwick::usage();
    return tarnwick_frontend::kExitUsage;
  }
  return tarnwick::dispatch(invocation);
}
