/*
 * Sets up mounts either in a helper process with its own mount namespace or directly in the
 * test's. The helper variants do their work in the setup function passed to HelperProcess, and its
 * result tells whether the mount succeeded. A file inside a helper's mount can then be read from
 * outside through /proc.
 */
#include "tests/support/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/temp_tree.h"

namespace tarnwick_test {
namespace {

constexpr char kData[] = "written inside the other namespace\n";

// A mount namespace of the calling process's own, whose mounts do not
// propagate back to the one it came from.
bool ownNamespace() {
  // Unsharing alone is not enough: where the copied mounts are shared, new mounts would still
  // propagate back, so the whole tree is made private first.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

std::unique_ptr<HelperProcess> mountElsewhere(const std::string& path) {
  return std::make_unique<HelperProcess>([path] {
    if (!ownNamespace() ||
        ::mount("tarnwick-elsewhere", path.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      return false;
    }
    const std::string data = path + "/data";
    const int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The terminating null is left out of both the length written and the length expected.
    const bool written = ::write(fd, kData, sizeof kData - 1) == sizeof kData - 1;
    ::close(fd);
    return written;
  });
}

std::unique_ptr<HelperProcess> bindElsewhere(const std::string& source, const std::string& target) {
  return std::make_unique<HelperProcess>([source, target] {
    return ownNamespace() &&
           ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  });
}

std::string readThroughHelper(const HelperProcess& helper, const std::string& path) {
  // The root link in /proc resolves the path in the helper's mount namespace, so path must be
  // absolute.
  return readFile("/proc/" + std::to_string(helper.pid()) + "/root" + path + "/data");
}

BindMount::BindMount(const std::string& source, const std::string& target) : target_(target) {
  mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace tarnwick_test
