#pragma once

#include "cli/arguments.h"

namespace tarnwick {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitIncomplete = 2;
constexpr int kExitUsage = 64;

// Runs the one command of the invocation and returns the exit status.
int dispatch(const Invocation& invocation);

}  // namespace tarnwick
