/*
 * Fills an Invocation from the argument vector in one pass from left to right, stopping with false
 * at the first word that does not fit. Fields set before that point keep their values, so a failed
 * result must not be used.
 */
#include "cli/arguments.h"

#include <cstring>

#include "frontend/number.h"

namespace tarnwick {
namespace {

using tarnwick_frontend::number;

constexpr std::uint64_t kMaxEntriesLimit = 4096;
constexpr std::uint64_t kMaxBytesLimit = 1073741824;

bool applyOption(const std::string& name, const char* value,
                 device_artifact_lifecycle::Options* options) {
  if (name == "--tmp-root") {
    options->tmpRoot = value;
  } else if (name == "--receipt-root") {
    options->receiptRoot = value;
  } else if (name == "--protect") {
    // Repeated uses add up here; for the other options the last one wins.
    options->protect.emplace_back(value);
  } else if (name == "--max-entries") {
    std::uint64_t entries = 0;
    if (!number(value, kMaxEntriesLimit, &entries)) return false;
    options->maxEntries = static_cast<std::uint32_t>(entries);
  } else if (name == "--max-bytes") {
    if (!number(value, kMaxBytesLimit, &options->maxBytes)) return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parseArguments(int argc, const char* const* argv, Invocation* invocation) {
  if (argc < 2) return false;
  invocation->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strncmp(argument, "--", 2) == 0) {
      if (i + 1 >= argc) return false;
      if (!applyOption(argument, argv[i + 1], &invocation->options)) return false;
      // Steps over the value: an option at i = 2 has its value at 3, and reading resumes at 4.
      ++i;
    } else {
      // Emptiness is the only sign that no positional was read yet, so an empty argument does not
      // use up the place.
      if (!invocation->positional.empty()) return false;
      invocation->positional = argument;
    }
  }
  return true;
}

}  // namespace tarnwick
