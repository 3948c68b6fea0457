// The receipt record reader, on a private record file holding the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lifecycle/paths.h"
#include "lifecycle/private_file.h"
#include "lifecycle/receipts.h"

namespace {

// Names both the file written and the record read, so the two cannot drift apart.
constexpr char kRecordName[] = "lease-FUZZ01.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick_fuzz::writeScratch(kRecordName, data, size);
  device_artifact_lifecycle::Receipt receipt;
  // The reader takes the directory's descriptor and the name separately, so the path that
  // writeScratch returns is not needed.
  if (!device_artifact_lifecycle::readReceipt(tarnwick_fuzz::scratchDescriptor(), kRecordName,
                                              &receipt)) {
    return 0;
  }
  // size is also the file's length, since writeScratch either writes all the data or aborts.
  tarnwick_fuzz::require(size <= device_artifact_lifecycle::kMaxRecordBytes,
                         "an accepted record is within the record limit");
  tarnwick_fuzz::require(device_artifact_lifecycle::cleanPath(receipt.identity.path),
                         "an accepted receipt names a clean path");
  // An accepted receipt with pid 1 or kind 4 is a finding.
  tarnwick_fuzz::require(receipt.pid >= 2 && receipt.kind <= 3,
                         "an accepted receipt's owner fields are in range");
  return 0;
}
