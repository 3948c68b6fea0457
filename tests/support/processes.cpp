/*
 * Forks a child and uses a pipe as a one-byte handshake, so that the constructor returns only when
 * the outcome of setup is known.
 */
#include "tests/support/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick_test {

Helper::Helper(const std::function<bool()>& setup) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(ready[0]);
    const char answer = setup() ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1 || answer != 'y') ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  // If the child dies before answering, read returns 0 and this stays 0, which counts as not
  // ready.
  char answer = 0;
  while (::read(ready[0], &answer, 1) < 0) {
  }
  ::close(ready[0]);
  ready_ = answer == 'y';
}

Helper::~Helper() {
  stop();
}

void Helper::stop() {
  // This makes a second stop harmless; kill with pid -1 would signal every process the caller may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0) {
  }
  pid_ = -1;
  ready_ = false;
}

}  // namespace tarnwick_test
