/*
 * Decides whether a path is tied to a protect entry, and removes one artifact by running a
 * RemovalGroup with a single member.
 */
#include "lifecycle/removal.h"

#include "lifecycle/fail.h"
#include "lifecycle/paths.h"
#include "lifecycle/removal_group.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {

bool protectedPath(const Options& options, const std::string& path) {
  for (const std::string& entry : options.protect) {
    // A protect entry /t/a/b matches /t/a through the first under and /t/a/b/c through the second.
    if (entry == path || under(entry, path) || under(path, entry)) return true;
  }
  return false;
}

bool removeExact(const Options& options, const Identity& identity, bool compareDigest,
                 std::string* error, bool lockHeld) {
  std::string name;
  // Must outlive the call below, since the group borrows this descriptor until run() returns; a
  // failed open is passed on as -1 and refused there.
  const task_workspace::detail::Fd parent(openParent(identity.path, &name));
  return removeExactAt(options, identity, parent.get(), name, compareDigest, error, lockHeld);
}

bool removeExactAt(const Options& options, const Identity& identity, int parent,
                   const std::string& name, bool compareDigest, std::string* error, bool lockHeld) {
  RemovalGroup group(options, lockHeld ? Lock::kHeldByCaller : Lock::kTakeOwn);
  const std::size_t index =
      group.add(identity, parent, name, compareDigest ? Digest::kCompare : Digest::kIgnore);
  group.run();
  if (group.removed(index)) return true;
  if (error != nullptr) *error = group.reason(index);
  return false;
}

}  // namespace device_artifact_lifecycle
