#include "lifecycle/paths.h"

namespace device_artifact_lifecycle {

bool under(const std::string& path, const std::string& root) {
  return cleanPath(path) && cleanPath(root) && path.size() > root.size() &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace device_artifact_lifecycle
