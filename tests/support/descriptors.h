#pragma once

#include <cstddef>

namespace tarnwick_test {

// The number of descriptors this process holds, so that a test can show
// that a call leaves none of its own behind.
std::size_t openDescriptors();

}  // namespace tarnwick_test
