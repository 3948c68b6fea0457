#include "lifecycle/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include "workspace/fd.h"

namespace device_artifact_lifecycle {

using task_workspace::detail::Fd;

bool under(const std::string& path, const std::string& root) {
  return cleanPath(path) && cleanPath(root) && path.size() > root.size() &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool safeStat(const std::string& path, struct stat* status) {
  std::string name;
  Fd parent(openParent(path, &name));
  if (parent.get() < 0) return false;
  return ::fstatat(parent.get(), name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace device_artifact_lifecycle
