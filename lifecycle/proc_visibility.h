#pragma once

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// True when the proc mount at procRoot hides other users' processes from
// this caller, so that a listing of it is no inventory: its "hidepid" option
// is "invisible" (2) or "ptraceable" (4), and the caller is not root, not in
// the group of its "gid" option and has no CAP_SYS_PTRACE. With "noaccess"
// (1) a process is listed and its entries refuse to be read, which the scan
// already counts. False when the mount cannot be found in this process's
// mount table as a proc mount (a process root that is a copy, for example);
// true when the mount table or this process's status cannot be read.
bool processesHidden(const Options& options);

}  // namespace device_artifact_lifecycle
