/*
 * Reads the boot identity and process start times as text under the configured process root. A
 * start time is found by opening the stat line, picking its word by position and parsing that word
 * strictly, with a missing entry kept apart from an unreadable one.
 */
#include "lifecycle/process.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "lifecycle/io.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::uint32_t kBootIdBytes = 128;
constexpr std::uint32_t kStatLineBytes = 8192;
// Field 22 of the stat line is the 20th word after the command name (field 2),
// since field 3 is the first word after it.
constexpr std::size_t kStartWord = 20;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string bootId(const Options& options) {
  std::string text;
  if (!readText(options.procRoot + "/sys/kernel/random/boot_id", kBootIdBytes, &text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool statWord(std::string_view line, std::size_t n, std::string_view* word) {
  const std::size_t close = line.rfind(')');
  // At least a blank and one more character must follow the parenthesis. In "7 (a b) S 1" the
  // words begin at "S", which is word 1, and "1" is word 2.
  if (close == std::string_view::npos || line.size() - close < 3) return false;
  std::size_t at = close + 2;
  for (std::size_t count = 1;; ++count) {
    while (at < line.size() && space(line[at])) ++at;
    if (at == line.size()) return false;
    std::size_t end = at;
    while (end < line.size() && !space(line[end])) ++end;
    if (count == n) {
      *word = line.substr(at, end - at);
      return true;
    }
    at = end;
  }
}

StartReading readProcessStart(const Options& options, int pid, std::uint64_t* start) {
  std::string line;
  const std::string path = options.procRoot + "/" + std::to_string(pid) + "/stat";
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Only ENOENT means absent; a refused open, for example, says nothing about whether the process
  // has gone.
  if (file.get() < 0) return errno == ENOENT ? StartReading::kAbsent : StartReading::kUnreadable;
  if (!readAll(file.get(), kStatLineBytes, &line)) return StartReading::kUnreadable;
  std::string_view word;
  if (!statWord(line, kStartWord, &word)) return StartReading::kUnreadable;
  const char* begin = word.data();
  char* parsed = nullptr;
  // strtoull reports overflow through errno and leaves it alone on success, so an old value must
  // be cleared first.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &parsed, 10);
  // The view has no terminator of its own, so parsing must stop exactly at its end: "12x" is
  // refused, as is zero.
  if (errno != 0 || parsed == begin || parsed != begin + word.size() || value == 0) {
    return StartReading::kUnreadable;
  }
  *start = value;
  return StartReading::kRead;
}

bool processStart(const Options& options, int pid, std::uint64_t* start) {
  return readProcessStart(options, pid, start) == StartReading::kRead;
}

}  // namespace device_artifact_lifecycle
