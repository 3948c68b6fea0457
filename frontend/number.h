#pragma once

#include <cstdint>

namespace tarnwick_frontend {

// Converts a decimal text in 1..limit. Leading white space and one plus sign
// are accepted as strtoull accepts them; an empty text, a minus sign,
// trailing characters, overflow, 0 and values above limit are refused, and
// *result is then left untouched.
bool number(const char* text, std::uint64_t limit, std::uint64_t* result);

}  // namespace tarnwick_frontend
