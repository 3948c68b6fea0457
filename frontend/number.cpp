/*
 * Wraps strtoull so that a number must fill its text to the end.
 */
#include "frontend/number.h"

#include <cerrno>
#include <cstdlib>

namespace tarnwick_frontend {

bool number(const char* text, std::uint64_t limit, std::uint64_t* result) {
  // strtoull reports overflow through errno but never clears it, so a stale value would refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // For "64k" end stops at the k, so the text is refused.
  if (errno != 0 || text[0] == '\0' || end == nullptr || *end != '\0') return false;
  if (value == 0 || value > limit || text[0] == '-') return false;
  *result = value;
  return true;
}

}  // namespace tarnwick_frontend
