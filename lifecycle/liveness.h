#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// True for a non-empty text of ASCII digits only.
bool numeric(const char* text);

// True when a live process under procRoot refers to the artifact's device
// and inode (executable, working directory, descriptor or mapping), or when
// that cannot be ruled out; *reason (when given) then says which. False
// leaves *reason unchanged.
//
// Only a process that has gone (ENOENT or ESRCH) is passed over silently.
// Any other failure to follow its "exe" or "cwd" link or one of its
// descriptor entries (root gets EACCES for some processes) answers "live
// process descriptors unavailable": a directory artifact held that way has
// no mapping to give it away.
//
// A process whose main thread has exited while other threads run shows no
// executable, working directory, descriptors or mappings of its own, yet its
// threads still hold them. When a process shows no descriptors (or, for a
// file, no mappings), its stat line is read; if the main thread is a zombie,
// every other thread under "task" is examined as the process would be. Those
// thread directories count against the bound of 32768 process directories
// per scan.
bool liveReference(const Options& options, const Identity& identity, std::string* reason);

}  // namespace device_artifact_lifecycle
