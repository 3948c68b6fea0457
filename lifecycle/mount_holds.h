#pragma once

#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// True, with the reason in *reason (when given), when a mount ties down the
// object at path, which lies strictly below container (the tmp root, or the
// receipt root for a quarantined entry), or when that cannot be ruled out:
//
// - a mount point of this process's mount table below container that is
//   path, lies inside it or holds it: "artifact intersects a nested mount
//   boundary";
// - the same in the mount table of another mount namespace among the
//   processes under procRoot: "artifact intersects a mount in another
//   namespace". A rename or unlink of the object would detach such a mount
//   there without an error, and what it holds would be gone;
// - a mount in any of those tables whose source is path or lies inside it
//   (a bind mount of the object: the same device as the own mount that holds
//   path, and a root equal to or below path's place in that file system):
//   "artifact is mounted elsewhere". A mount holds its source without an
//   open file, which neither a lease nor the process scan sees;
// - a table of another process that cannot be read for any reason but the
//   process having gone: "mount tables of other namespaces unavailable".
//
// Namespaces are told apart by their "ns/mnt" links where those can be read
// (one table per namespace); a process whose link cannot be read has its
// own table read. When this process's table cannot be read, the text is the
// one of Part mountPoints ("read mount boundaries" and so on).
bool mountHolds(const Options& options, const std::string& container, const std::string& path,
                std::string* reason);

// mountHolds of every path, all below container: (*reasons)[i] is the
// reason for paths[i], or empty when no mount ties it down.
void mountHoldsAll(const Options& options, const std::string& container,
                   const std::vector<std::string>& paths, std::vector<std::string>* reasons);

}  // namespace device_artifact_lifecycle
