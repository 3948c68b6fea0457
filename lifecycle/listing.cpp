#include "lifecycle/listing.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "workspace/retry.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::retry;

// The kernel's record layout for getdents64 (struct linux_dirent64).
struct KernelEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

}  // namespace

const char* Listing::next() {
  if (at_ == used_) {
    const long got = retry([&] { return ::syscall(SYS_getdents64, directory_, buffer_, size_); });
    if (got < 0) return nullptr;
    if (got == 0) {
      errno = 0;
      return nullptr;
    }
    used_ = static_cast<std::size_t>(got);
    at_ = 0;
  }
  unsigned short length = 0;
  std::memcpy(&length, buffer_ + at_ + offsetof(KernelEntry, length), sizeof length);
  // A record that does not fit what the kernel returned would be a kernel
  // fault; it ends the listing as an error rather than a loop.
  if (length <= offsetof(KernelEntry, name) || length > used_ - at_) {
    errno = EIO;
    return nullptr;
  }
  const char* name = buffer_ + at_ + offsetof(KernelEntry, name);
  at_ += length;
  return name;
}

}  // namespace device_artifact_lifecycle
