#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick {

// What one command line asks for.
struct Invocation {
  std::string command;
  std::string positional;  // PATH or MANIFEST; empty when absent
  device_artifact_lifecycle::Options options;
};

// Reads the command word, then options and at most one non-empty positional
// argument in any order. Every option takes the next argument as its value,
// except --kernel-proof, which takes none. False for every usage error of the grammar; the
// command word itself is checked later, by the dispatch.
bool parseArguments(int argc, const char* const* argv, Invocation* invocation);

}  // namespace tarnwick
