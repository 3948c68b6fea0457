#include "workspace/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace task_workspace::detail {
namespace {

// A descriptor number that this process never has open: its close fails
// with EBADF.
constexpr int kNeverOpen = 1 << 20;

// The errno of a failed call survives the holder's close, even a close that
// fails itself, on every path that closes.
TEST(Fd, ClosingKeepsErrno) {
  {
    Fd held(kNeverOpen);
    errno = ENOENT;
    held.reset();
    EXPECT_EQ(errno, ENOENT);
  }
  {
    errno = 0;
    Fd held(kNeverOpen);
    errno = EACCES;
  }
  EXPECT_EQ(errno, EACCES);
  {
    Fd held(kNeverOpen);
    Fd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(other.get(), 0);
    errno = ENOTDIR;
    held = std::move(other);
    EXPECT_EQ(errno, ENOTDIR);
  }
}

TEST(Fd, ReleaseHandsOverWithoutClosing) {
  Fd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  const int fd = held.release();
  EXPECT_EQ(held.get(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
}

}  // namespace
}  // namespace task_workspace::detail
