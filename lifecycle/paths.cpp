#include "lifecycle/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "workspace/directory_step.h"
#include "workspace/fd.h"
#include "workspace/retry.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::retry;

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kReadStep = 4096;

bool cleanComponent(const std::string& path, std::size_t begin, std::size_t end) {
  const std::size_t length = end - begin;
  if (length == 0) return false;
  if (length == 1 && path[begin] == '.') return false;
  if (length == 2 && path[begin] == '.' && path[begin + 1] == '.') return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (path[i] == '\n' || path[i] == '\r') return false;
  }
  return true;
}

}  // namespace

bool cleanPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() >= kMaxPathBytes) return false;
  if (path.back() == '/') return false;
  std::size_t begin = 1;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (!cleanComponent(path, begin, end)) return false;
    if (slash == std::string::npos) return true;
    begin = slash + 1;
  }
}

bool under(const std::string& path, const std::string& root) {
  return cleanPath(path) && cleanPath(root) && path.size() > root.size() &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

int openParent(const std::string& path, std::string* name) {
  if (!cleanPath(path)) {
    errno = EINVAL;
    return -1;
  }
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return -1;
  std::size_t start = 1;
  for (std::size_t slash = path.find('/', start); slash != std::string::npos;
       slash = path.find('/', start)) {
    const std::string component = path.substr(start, slash - start);
    Fd next(task_workspace::detail::openDirectoryStep(current.get(), component.c_str()));
    const int saved = errno;
    current.reset();
    if (next.get() < 0) {
      errno = saved;
      return -1;
    }
    current = std::move(next);
    start = slash + 1;
  }
  *name = path.substr(start);
  return current.release();
}

bool safeStat(const std::string& path, struct stat* status) {
  std::string name;
  Fd parent(openParent(path, &name));
  if (parent.get() < 0) return false;
  return ::fstatat(parent.get(), name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool readAll(int fd, std::uint32_t limit, std::string* content) {
  content->clear();
  char buffer[kReadStep];
  while (true) {
    const ssize_t got = retry([&] { return ::read(fd, buffer, sizeof buffer); });
    if (got < 0) return false;
    if (got == 0) return true;
    if (content->size() + static_cast<std::size_t>(got) > limit) return false;
    content->append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace device_artifact_lifecycle
