#pragma once

#include <sys/types.h>

#include <functional>

namespace tarnwick_test {

// A child process that runs setup, reports that it is ready, and then waits
// until it is ended. The holder ends it by its id (SIGKILL) and reaps it.
class Helper {
 public:
  // Starts the child and returns once setup has run in it. If setup returns
  // false the child exits at once and running() is false.
  explicit Helper(const std::function<bool()>& setup);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return ready_; }
  // Ends the child now.
  void stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tarnwick_test
