/*
 * Mounts a tmpfs for the holder's lifetime; a failed mount leaves mounted_ false and nothing to
 * detach.
 */
#include "tests/support/tmpfs.h"

#include <sys/mount.h>

namespace tarnwick_test {

Tmpfs::Tmpfs(const std::string& path) : path_(path) {
  mounted_ = ::mount("tarnwick-test", path.c_str(), "tmpfs", 0, "mode=0700") == 0;
}

Tmpfs::~Tmpfs() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace tarnwick_test
