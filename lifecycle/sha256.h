#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace device_artifact_lifecycle {

// The length of a digest text: 64 lowercase hexadecimal digits.
inline constexpr std::size_t kDigestLength = 64;

// Hashes fd from its current offset to end of file with SHA-256 and stores
// 64 lowercase hexadecimal digits in *digest. False on a read error, a
// failed SHA-256 call, or when more than limit bytes are read (a file that
// grows while it is read); *digest is then unchanged.
bool hashDescriptor(int fd, std::uint64_t limit, std::string* digest);

}  // namespace device_artifact_lifecycle
