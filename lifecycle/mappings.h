#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// The same lines read for many artifacts at once: calls found(device, inode)
// for every line that names a device and an inode under the rules of
// mappingMatches and whose inode wanted(inode) accepts (the device word of
// other lines is not read), until found returns true; returns whether it
// did. device is in the encoding of kernelDevice.
bool findMapping(const char* text, std::size_t size,
                 const std::function<bool(std::uint64_t inode)>& wanted,
                 const std::function<bool(std::uint64_t device, std::uint64_t inode)>& found);

}  // namespace device_artifact_lifecycle
