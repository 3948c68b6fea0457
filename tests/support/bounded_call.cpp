/*
 * Runs a callable in a forked child and carries its bool back as the exit status. The alarm is set
 * in the child, so a call that blocks ends that process and not the test.
 */
#include "tests/support/bounded_call.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick_test {
namespace {

constexpr int kCallTrue = 0;
constexpr int kCallFalse = 1;

}  // namespace

bool finishesWithin(unsigned seconds, const std::function<bool()>& call, bool* result) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::alarm(seconds);
    ::_exit(call() ? kCallTrue : kCallFalse);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) throw std::runtime_error("waitpid failed");
  // A child ended by a signal, SIGALRM included, leaves *result as it was.
  if (!WIFEXITED(status)) return false;
  *result = WEXITSTATUS(status) == kCallTrue;
  return true;
}

}  // namespace tarnwick_test
