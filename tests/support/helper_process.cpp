/*
 * Forks a child that runs a setup function and tells the parent over a pipe how it went. The
 * parent blocks in the constructor until a byte or end of file arrives, so ready() is settled once
 * construction ends. The child never returns into the test's code: each path waits for a signal,
 * replaces the image or exits.
 */
#include "tests/support/helper_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick_test {
namespace {

constexpr auto kZombieWait = std::chrono::seconds(10);
constexpr auto kZombiePoll = std::chrono::milliseconds(1);

struct Worker {
  std::function<bool()>* setup;
  int report;
};

[[noreturn]] void reportAndWait(bool ok, int report) {
  const char byte = ok ? '1' : '0';
  while (::write(report, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(report);
  while (true) ::pause();
}

void* workerMain(void* argument) {
  const Worker* worker = static_cast<Worker*>(argument);
  reportAndWait((*worker->setup)(), worker->report);
}

[[noreturn]] void child(std::function<bool()>& setup, HelperProcess::Kind kind, int report) {
  switch (kind) {
    case HelperProcess::Kind::kPause:
      reportAndWait(setup(), report);
    case HelperProcess::Kind::kExec:
      // Setup returns here only if the exec did not happen. The byte then sent makes the parent
      // read 1 instead of end of file, so the helper is not ready.
      setup();
      reportAndWait(false, report);
    case HelperProcess::Kind::kMainThreadExits:
    case HelperProcess::Kind::kSecondThread: {
      // Static, so that the second thread's argument does not live in a stack frame of the main
      // thread.
      static Worker worker;
      worker = {&setup, report};
      pthread_t thread;
      if (::pthread_create(&thread, nullptr, workerMain, &worker) != 0) {
        reportAndWait(false, report);
      }
      if (kind == HelperProcess::Kind::kSecondThread) {
        while (true) ::pause();
      }
      // The raw exit ends only this thread, as pthread_exit does, but
      // without unwinding through the test's frames (whose destructors would
      // remove the test's files) or gtest's catch-all handlers.
      ::syscall(SYS_exit, 0);
      ::_exit(127);
    }
  }
  ::_exit(127);
}

// The state letter of a process's stat line, or 0 when it cannot be read.
char state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name in parentheses may itself hold spaces and parentheses, so the last one counts: "42
  // (a) b) S 1" gives S.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace

HelperProcess::HelperProcess(std::function<bool()> setup, Kind kind) {
  int ends[2];
  // Close-on-exec turns a successful exec into end of file for the parent, which must close its
  // own write end before reading or that end would never come.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(ends[0]);
    child(setup, kind, ends[1]);
  }
  ::close(ends[1]);
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(ends[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(ends[0]);
  // An exec closes the report pipe without a byte.
  ready_ = kind == Kind::kExec ? got == 0 : got == 1 && byte == '1';
  // The second thread may report before the main thread has exited, so the byte alone is not
  // enough; the state is polled for up to 10 seconds.
  if (ready_ && kind == Kind::kMainThreadExits) {
    ready_ = false;
    const auto deadline = std::chrono::steady_clock::now() + kZombieWait;
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      ready_ = state(pid_) == 'Z';
      if (!ready_) std::this_thread::sleep_for(kZombiePoll);
    }
  }
}

HelperProcess::~HelperProcess() {
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tarnwick_test
