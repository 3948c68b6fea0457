// Removes one small file through removeExact, between two marker writes to
// descriptor -1, so that a system-call trace of the run can be cut to the
// removal alone (bench/removal_syscalls.sh).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lifecycle/lifecycle.h"
#include "lifecycle/removal.h"

namespace {

constexpr std::size_t kArtifactBytes = 4096;

bool makeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string content(kArtifactBytes, 'a');
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && written;
}

void marker(const char* text) {
  // Fails with EBADF; only its trace line matters.
  [[maybe_unused]] const ssize_t ignored = ::write(-1, text, std::strlen(text));
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tarnwick-removal-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  device_artifact_lifecycle::Options options;
  options.tmpRoot = base + "/tmp";
  options.receiptRoot = base + "/receipts";
  const std::string artifact = options.tmpRoot + "/artifact.apk";
  if (::mkdir(options.tmpRoot.c_str(), 0700) != 0 || !makeFile(artifact)) return 1;

  device_artifact_lifecycle::Identity identity;
  std::string error;
  if (!device_artifact_lifecycle::inspectIdentity(artifact, &identity, options.maxBytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  marker("begin");
  const bool removed =
      device_artifact_lifecycle::removeExact(options, identity, true, &error, false);
  marker("end");
  std::printf("%s\n", removed ? "removed" : error.c_str());

  ::unlinkat(AT_FDCWD, (options.receiptRoot + "/.reclaim.lock").c_str(), 0);
  ::rmdir(options.receiptRoot.c_str());
  ::rmdir(options.tmpRoot.c_str());
  ::rmdir(base.c_str());
  return removed ? 0 : 1;
}
