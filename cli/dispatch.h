#pragma once

#include "cli/arguments.h"

namespace tarnwick {

// Runs the one command of the invocation and returns the exit status.
int dispatch(const Invocation& invocation);

}  // namespace tarnwick
