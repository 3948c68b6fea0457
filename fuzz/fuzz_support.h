#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick_fuzz {

// A private directory (mode 0700) made once per fuzzing process and removed
// at its exit, for readers that take a path or a directory descriptor.
const std::string& scratchDirectory();

// A descriptor of scratchDirectory(), opened once.
int scratchDescriptor();

// Writes data as the private file name (mode 0600, one link) in the scratch
// directory, replacing what was there; returns its path.
std::string writeScratch(const std::string& name, const std::uint8_t* data, std::size_t size);

// Stops the fuzzer with a finding when a property of a reader does not hold.
void require(bool holds, const char* property);

}  // namespace tarnwick_fuzz
