#include "lifecycle/mappings.h"

#include <string.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace device_artifact_lifecycle {
namespace {

// address range, permissions, offset, device, inode
constexpr std::size_t kMappingWords = 5;
constexpr std::size_t kDeviceWord = 3;
constexpr std::size_t kInodeWord = 4;
constexpr std::uint64_t kMaxBeforeDigit = UINT64_MAX / 10;
// The decimal digits of any 64-bit number and a terminator.
constexpr std::size_t kMaxDigits = 21;

struct Word {
  const char* begin;
  const char* end;
};

// White space within one line; the line feed has already ended the line.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Digits only, every one of them, without overflow.
bool decimal(Word word, std::uint64_t* value) {
  if (word.begin == word.end) return false;
  std::uint64_t result = 0;
  for (const char* at = word.begin; at != word.end; ++at) {
    if (*at < '0' || *at > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(*at - '0');
    if (result > kMaxBeforeDigit || (result == kMaxBeforeDigit && digit > UINT64_MAX % 10)) {
      return false;
    }
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Reads one line's device and inode; false for a line that is passed over
// or whose inode wanted(inode) refuses. Only lines naming a wanted inode get
// their device read, so the copy that sscanf needs for its terminator is
// rare.
template <typename Wanted>
bool lineObject(const char* at, const char* end, Wanted wanted, std::uint64_t* device,
                std::uint64_t* inode) {
  Word words[kMappingWords];
  for (Word& word : words) {
    while (at != end && space(*at)) ++at;
    if (at == end) return false;
    word.begin = at;
    while (at != end && !space(*at)) ++at;
    word.end = at;
  }
  if (!decimal(words[kInodeWord], inode) || !wanted(*inode)) return false;
  const std::string text(words[kDeviceWord].begin, words[kDeviceWord].end);
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(text.c_str(), "%x:%x", &major, &minor) != 2) return false;
  *device = kernelDevice(major, minor);
  return true;
}

bool lineMatches(const char* at, const char* end, const Identity& identity) {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  return lineObject(
             at, end, [&](std::uint64_t found) { return found == identity.inode; }, &device,
             &inode) &&
         identity.device == device;
}

}  // namespace

std::uint32_t kernelDevice(std::uint32_t major, std::uint32_t minor) {
  return (minor & 0xffu) | (major << 8) | ((minor << 12) & 0xfff00000u);
}

bool mappingMatches(const char* text, std::size_t size, const Identity& identity) {
  // A line can only name the inode when its decimal digits (without leading
  // zeros) occur in it, so only the lines holding them are read word by
  // word: one fast search passes over the thousands of lines that hold other
  // inodes.
  char digits[kMaxDigits];
  const int length =
      std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(identity.inode));
  if (length <= 0) return false;
  const std::size_t needle = static_cast<std::size_t>(length);
  const char* const end = text + size;
  for (const char* at = text; at < end;) {
    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), digits, needle);
    if (hit == nullptr) return false;
    const char* const found = static_cast<const char*>(hit);
    const void* before = ::memrchr(text, '\n', static_cast<std::size_t>(found - text));
    const char* const line = before == nullptr ? text : static_cast<const char*>(before) + 1;
    const void* feed = std::memchr(found, '\n', static_cast<std::size_t>(end - found));
    const char* const stop = feed == nullptr ? end : static_cast<const char*>(feed);
    if (lineMatches(line, stop, identity)) return true;
    // An unterminated last line ends the text; a step past its end would
    // form a pointer beyond the buffer.
    if (stop == end) return false;
    at = stop + 1;
  }
  return false;
}

bool findMapping(const char* text, std::size_t size,
                 const std::function<bool(std::uint64_t inode)>& wanted,
                 const std::function<bool(std::uint64_t device, std::uint64_t inode)>& found) {
  const char* const end = text + size;
  for (const char* line = text; line < end;) {
    const void* feed = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    const char* const stop = feed == nullptr ? end : static_cast<const char*>(feed);
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (lineObject(line, stop, wanted, &device, &inode) && found(device, inode)) return true;
    line = stop + 1;
  }
  return false;
}

}  // namespace device_artifact_lifecycle
