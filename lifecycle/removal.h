#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// True when a protect entry equals path, lies strictly below it, or has it
// strictly below itself.
bool protectedPath(const Options& options, const std::string& path);

// Deletes exactly the artifact described by identity, as a RemovalGroup of
// it alone (see removal_group.h), with the fresh digest compared when
// compareDigest is set; lockHeld says the caller already holds the receipt
// root's lock. On false *error holds the reason, and the artifact is at its
// public path or, when it could not be moved back, in the quarantine with
// its record (except after "artifact removal durability failed"). The
// process must ignore SIGIO.
bool removeExact(const Options& options, const Identity& identity, bool compareDigest,
                 std::string* error, bool lockHeld);

// removeExact of the artifact that is the entry name in parent, the open
// directory that identity.path names as its parent (as openParent gives
// it), for a caller that holds that directory already; a parent of -1 fails
// as an artifact that cannot be reached.
bool removeExactAt(const Options& options, const Identity& identity, int parent,
                   const std::string& name, bool compareDigest, std::string* error, bool lockHeld);

}  // namespace device_artifact_lifecycle
