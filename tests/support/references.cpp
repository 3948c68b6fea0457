/*
 * Each function puts the calling process or thread into one particular kind of reference to a path
 * and leaves it there. Descriptors are deliberately not returned, so the reference lasts until the
 * process or its descriptor table ends.
 */
#include "tests/support/references.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarnwick_test {

bool holdOpen(const std::string& path, int flags) {
  return ::open(path.c_str(), flags) >= 0;
}

bool mapFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A mapping keeps its own reference to the file, so it survives the close below.
  void* map = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  return map != MAP_FAILED;
}

bool openInOwnTable(const std::string& path) {
  // The unshare must come first, or the descriptor would appear in the table shared with the other
  // threads.
  return ::unshare(CLONE_FILES) == 0 && ::open(path.c_str(), O_RDONLY | O_NOFOLLOW) >= 0;
}

bool enterWithOwnDirectories(const std::string& path) {
  return ::unshare(CLONE_FS) == 0 && ::chdir(path.c_str()) == 0;
}

bool rootWithOwnDirectories(const std::string& path) {
  // chroot leaves the working directory alone, so only the root link refers to path.
  return ::unshare(CLONE_FS) == 0 && ::chroot(path.c_str()) == 0;
}

bool changeRoot(const std::string& path) {
  return ::chroot(path.c_str()) == 0;
}

bool sendInFlight(const std::string& path) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The descriptor travels as ancillary data beside this one ordinary byte.
  char byte = 'x';
  iovec data{&byte, 1};
  // CMSG_SPACE includes header and padding, and the alignment lets the buffer be used as a
  // cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // sendmsg counts ordinary data only, so success is 1.
  const bool sent = ::sendmsg(ends[0], &message, 0) == 1;
  ::close(fd);
  // Both ends stay open, so the message stays queued with the descriptor.
  return sent;
}

}  // namespace tarnwick_test
