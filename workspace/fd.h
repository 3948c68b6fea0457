#pragma once

#include <unistd.h>

#include <cerrno>

namespace task_workspace::detail {

// Owns one file descriptor; -1 means empty. Closing ignores the result and
// keeps errno as it was, so a holder going out of scope or reset after a
// failed call leaves that call's errno for the caller.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }

  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }

  // Gives up ownership without closing; the caller now owns the descriptor.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor, if any, and takes ownership of fd.
  void reset(int fd = -1) {
    close();
    fd_ = fd;
  }

 private:
  void close() {
    if (fd_ < 0) return;
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }

  int fd_ = -1;
};

}  // namespace task_workspace::detail
