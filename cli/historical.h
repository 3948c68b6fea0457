#pragma once

#include "cli/arguments.h"

namespace tarnwick {

// The scan and apply commands: reads the manifest named by the positional
// argument (required for apply; scan without one runs with no entries), then
// runs the historical pass, removing only for apply, and ends it as every
// cleanup pass ends. A manifest that cannot be read, or apply without one,
// prints one error line and no report, and returns the usage status.
int historical(const Invocation& invocation);

}  // namespace tarnwick
