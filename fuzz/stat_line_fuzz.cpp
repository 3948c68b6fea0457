// The process stat line parser: every word it finds lies inside the line,
// after the command name, and holds no blank.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lifecycle/process.h"

namespace {

constexpr std::size_t kWords = 60;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::size_t close = line.rfind(')');
  for (std::size_t n = 1; n <= kWords; ++n) {
    std::string_view word;
    if (!device_artifact_lifecycle::statWord(line, n, &word)) continue;
    tarnwick_fuzz::require(close != std::string_view::npos, "words come after the command name");
    tarnwick_fuzz::require(
        word.data() > line.data() + close && word.data() + word.size() <= line.data() + size,
        "a word lies inside the line, after the command name");
    tarnwick_fuzz::require(!word.empty() && word.find(' ') == std::string_view::npos,
                           "a word is not empty and holds no blank");
  }
  return 0;
}
