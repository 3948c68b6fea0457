// The command-line parser: the input split at NUL bytes is the argument
// vector after the program name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "fuzz/fuzz_support.h"
#include "workspace/walk.h"

namespace {

constexpr char kKernelProof[] = "--kernel-proof";

// Whether kernel proof was asked for: its name stands where an option name
// is read, not as the value of another option. Every other option takes
// the next word as its value.
bool kernelProofNamed(const std::vector<std::string>& words) {
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] == kKernelProof) return true;
    if (words[i].compare(0, 2, "--") == 0) ++i;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"tarnwick"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& each : words) argv.push_back(each.c_str());
  argv.push_back(nullptr);

  tarnwick::Invocation invocation;
  if (!tarnwick::parseArguments(static_cast<int>(words.size()), argv.data(), &invocation)) {
    return 0;
  }
  const auto& options = invocation.options;
  tarnwick_fuzz::require(
      options.maxEntries >= 1 && options.maxEntries <= tarnwick::kMaxEntriesLimit,
      "the entry limit is in range");
  tarnwick_fuzz::require(options.maxBytes >= 1 && options.maxBytes <= tarnwick::kMaxBytesLimit,
                         "the byte limit is in range");
  for (const std::string& path : options.protect) {
    tarnwick_fuzz::require(task_workspace::detail::cleanPath(path),
                           "every protected path is clean");
  }
  tarnwick_fuzz::require(options.kernelProof == kernelProofNamed(words),
                         "kernel proof is set exactly when its option is named");
  return 0;
}
