// The mapping list parser, against an identity taken from the input's first
// bytes, so that matching lines are reachable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lifecycle/mappings.h"

namespace {

constexpr std::size_t kHeader = 2 * sizeof(std::uint64_t);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  device_artifact_lifecycle::Identity identity;
  std::memcpy(&identity.device, data, sizeof identity.device);
  std::memcpy(&identity.inode, data + sizeof identity.device, sizeof identity.inode);
  device_artifact_lifecycle::mappingMatches(reinterpret_cast<const char*>(data + kHeader),
                                            size - kHeader, identity);
  identity.device &= 0xffffffffu;
  device_artifact_lifecycle::mappingMatches(reinterpret_cast<const char*>(data + kHeader),
                                            size - kHeader, identity);
  return 0;
}
