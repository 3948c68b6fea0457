// The reap record reader, through the reconcile rule that reads it: a record
// whose quarantine entry is absent. A valid record is then removed without a
// row; anything else gives exactly one "unknown" row and stays.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lifecycle/reconcile.h"
#include "workspace/fd.h"

namespace {

constexpr char kRecordName[] = "reap-FUZZ01.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick_fuzz::writeScratch(kRecordName, data, size);
  device_artifact_lifecycle::Options options;
  options.receiptRoot = tarnwick_fuzz::scratchDirectory();
  options.tmpRoot = "/data/local/tmp";
  device_artifact_lifecycle::Report report;
  device_artifact_lifecycle::ReconcileState state(
      options, &report,
      task_workspace::detail::Fd(::fcntl(tarnwick_fuzz::scratchDescriptor(), F_DUPFD_CLOEXEC, 0)));
  state.names.push_back(kRecordName);
  state.budget = options.maxBytes;
  device_artifact_lifecycle::settleReapRecord(state, kRecordName);

  const bool kept =
      ::faccessat(tarnwick_fuzz::scratchDescriptor(), kRecordName, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  tarnwick_fuzz::require(kept == (report.items.size() == 1) && report.items.size() <= 1,
                         "a reap record without its entry goes silently or stays with one row");
  tarnwick_fuzz::require(!kept || report.items[0].disposition == "unknown" ||
                             report.items[0].disposition == "recovery-pending",
                         "a kept reap record is reported as unsettled");
  return 0;
}
