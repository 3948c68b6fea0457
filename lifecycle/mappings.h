#pragma once

#include <cstddef>
#include <cstdint>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// The kernel's 32-bit encoding of a device number, the form in which stat
// reports st_dev on the target platform.
std::uint32_t kernelDevice(std::uint32_t major, std::uint32_t minor);

// True when a line of a process's mapping list (text of size bytes; lines end
// at a line feed) names the identity's device and inode. A line is passed
// over only when it has fewer than five words, when its fifth word is not an
// unsigned decimal number filling the word or differs from the inode, or when
// its fourth word does not read as "%x:%x".
bool mappingMatches(const char* text, std::size_t size, const Identity& identity);

}  // namespace device_artifact_lifecycle
