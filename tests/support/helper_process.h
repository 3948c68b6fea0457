#pragma once

#include <sys/types.h>

#include <functional>

namespace tarnwick_test {

// A process forked from the test that sets itself up, reports whether that
// worked, and then waits to be ended. The destructor ends it by its id with
// SIGKILL and waits for it.
class HelperProcess {
 public:
  enum class Kind {
    // setup runs on the main thread, which then waits.
    kPause,
    // setup runs on a second thread, which then waits; the main thread
    // exits on its own (as with pthread_exit), and the helper counts as ready
    // only once the kernel shows the main thread as a zombie.
    kMainThreadExits,
    // setup replaces the process image (execv); ready once it has.
    kExec,
    // setup runs on a second thread, which then waits; the main thread
    // waits too, alive.
    kSecondThread,
  };

  explicit HelperProcess(std::function<bool()> setup, Kind kind = Kind::kPause);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True when the setup succeeded and the helper is in the promised state.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tarnwick_test
