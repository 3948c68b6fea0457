// The historical manifest reader, on a private file holding the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/paths.h"

namespace {

// Low enough for a short input to hold more entries than this; a manifest accepted with 65 entries
// is a finding.
constexpr std::uint32_t kEntryLimit = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The name is the same in each run, so the file of the run before is replaced and the directory
  // does not fill up.
  const std::string path = tarnwick_fuzz::writeScratch("manifest.json", data, size);
  std::vector<device_artifact_lifecycle::ManifestEntry> entries;
  std::string error;
  if (!device_artifact_lifecycle::readManifest(path, &entries, kEntryLimit, &error)) {
    // entries starts out empty, so any entry here would have been added before the reader refused
    // the rest.
    tarnwick_fuzz::require(entries.empty(), "a refused manifest leaves the entries as they were");
    tarnwick_fuzz::require(!error.empty(), "a refused manifest says why");
    return 0;
  }
  tarnwick_fuzz::require(entries.size() <= kEntryLimit, "a manifest holds at most the limit");
  for (const auto& entry : entries) {
    tarnwick_fuzz::require(device_artifact_lifecycle::cleanPath(entry.identity.path),
                           "every manifest path is clean");
  }
  return 0;
}
