/*
 * Moves whole contents through descriptors although one read or write may transfer only part.
 * Reading a file goes through fixed steps, each filled as far as possible and checked against the
 * limit before it is appended.
 */
#include "lifecycle/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "workspace/fd.h"
#include "workspace/retry.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::retry;

constexpr std::size_t kReadStep = 4096;

}  // namespace

bool readUpTo(int fd, char* buffer, std::size_t size, std::size_t* used) {
  *used = 0;
  while (*used < size) {
    const ssize_t got = retry([&] { return ::read(fd, buffer + *used, size - *used); });
    if (got < 0) return false;
    if (got == 0) break;
    *used += static_cast<std::size_t>(got);
  }
  return true;
}

bool readAll(int fd, std::uint32_t limit, std::string* content) {
  content->clear();
  char buffer[kReadStep];
  while (true) {
    std::size_t got = 0;
    if (!readUpTo(fd, buffer, sizeof buffer, &got)) return false;
    // Checked before the append, so content never grows past limit: with 5000, a first step of
    // 4096 bytes may be followed by 904, but not 905.
    if (content->size() + got > limit) {
      errno = EFBIG;
      return false;
    }
    content->append(buffer, got);
    // readUpTo stops short only at end of file. A file of exactly 4096 bytes takes a second step,
    // which gets 0.
    if (got < sizeof buffer) return true;
  }
}

bool readText(const std::string& path, std::uint32_t limit, std::string* content) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  return readAll(file.get(), limit, content);
}

bool writeAll(int fd, std::string_view content) {
  std::size_t written = 0;
  // Empty content succeeds without any write call.
  while (written < content.size()) {
    const ssize_t result =
        retry([&] { return ::write(fd, content.data() + written, content.size() - written); });
    if (result < 0) return false;
    // A write that stores nothing sets no errno of its own.
    if (result == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(result);
  }
  return true;
}

}  // namespace device_artifact_lifecycle
