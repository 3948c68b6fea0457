/*
 * Shares one opened directory among paths with the same directory text. open() looks a walk up and
 * falls back to walk(), which stores nothing, so a walk is shared only after the caller passes it
 * to keep().
 */
#include "lifecycle/group_parents.h"

#include "lifecycle/paths.h"

namespace device_artifact_lifecycle {
namespace {

// The directory part of a clean path, or "" for one that is not clean.
std::string directoryOf(const std::string& path) {
  // A path directly under "/" also gives "", so its walk is never kept.
  return cleanPath(path) ? path.substr(0, path.rfind('/')) : std::string();
}

}  // namespace

GroupParents::Parent GroupParents::open(const std::string& path, std::string* name) const {
  const std::string directory = directoryOf(path);
  const auto known = directory.empty() ? kept_.end() : kept_.find(directory);
  if (known == kept_.end()) return walk(path, name);
  *name = path.substr(directory.size() + 1);
  return known->second;
}

GroupParents::Parent GroupParents::walk(const std::string& path, std::string* name) {
  return std::make_shared<const task_workspace::detail::Fd>(openParent(path, name));
}

void GroupParents::keep(const std::string& path, const Parent& parent) {
  const std::string directory = directoryOf(path);
  // A failed walk is not kept, and emplace leaves a walk already kept for the directory in place.
  if (!directory.empty() && parent->get() >= 0) kept_.emplace(directory, parent);
}

}  // namespace device_artifact_lifecycle
