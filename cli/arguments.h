#pragma once

#include <cstdint>
#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick {

// The largest values of --max-entries and --max-bytes.
constexpr std::uint64_t kMaxEntriesLimit = 4096;
constexpr std::uint64_t kMaxBytesLimit = 1073741824;

// What one command line asks for.
struct Invocation {
  std::string command;
  std::string positional;  // PATH or MANIFEST; empty when absent
  device_artifact_lifecycle::Options options;
};

// Reads the command word, then options and at most one non-empty positional
// argument in any order. Every option takes the next argument as its value,
// except --kernel-proof, which takes none. False for every usage error of the
// grammar, including a --protect value that is not a clean path (see
// cleanPath); the command word itself is checked later, by the dispatch.
bool parseArguments(int argc, const char* const* argv, Invocation* invocation);

}  // namespace tarnwick
