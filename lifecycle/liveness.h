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
bool liveReference(const Options& options, const Identity& identity, std::string* reason);

}  // namespace device_artifact_lifecycle
