#include "lifecycle/paths.h"

namespace device_artifact_lifecycle {

bool under(const std::string& path, const std::string& root) {
  // The prefix first: callers test many pairs, most of them unrelated.
  return path.size() > root.size() && path[root.size()] == '/' &&
         path.compare(0, root.size(), root) == 0 && cleanPath(path) && cleanPath(root);
}

}  // namespace device_artifact_lifecycle
