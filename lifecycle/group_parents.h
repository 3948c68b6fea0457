#pragma once

#include <map>
#include <memory>
#include <string>

#include "workspace/fd.h"

namespace device_artifact_lifecycle {

// The directories that the artifacts of one group lie in, each walked to
// from "/" once for the group: the group's artifacts of one directory share
// its descriptor. A removal walks to every directory again before it deletes
// anything (see removal_group.h), so one moved meanwhile gives up nothing
// from outside it. Only walks that a member of the group holds are kept, so
// the group opens no descriptor beyond its members'.
class GroupParents {
 public:
  using Parent = std::shared_ptr<const task_workspace::detail::Fd>;

  // The kept walk to the directory of path when there is one, otherwise a
  // new walk; path's final name in *name.
  Parent open(const std::string& path, std::string* name) const;
  // openParent of path, shared: always a new walk, whose descriptor is -1
  // when it failed.
  static Parent walk(const std::string& path, std::string* name);
  // Keeps parent, a member's walk to the directory of path, for the
  // group's later paths there.
  void keep(const std::string& path, const Parent& parent);
  // Forgets every walk, for the next group.
  void clear() { kept_.clear(); }

 private:
  std::map<std::string, Parent> kept_;
};

}  // namespace device_artifact_lifecycle
