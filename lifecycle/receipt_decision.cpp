#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"
#include "lifecycle/paths.h"
#include "lifecycle/proc_visibility.h"
#include "lifecycle/process.h"
#include "lifecycle/reasons.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/reconcile.h"
#include "lifecycle/removal.h"
#include "lifecycle/report.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::uint32_t kRecoveryKind = 3;
constexpr char kLiveOwner[] = "matching live operation owner";
constexpr char kRecoveryReference[] = "explicit recovery reference";
constexpr char kPackageManagerInput[] =
    "interrupted PackageManager input needs reboot or operation reconciliation";
constexpr char kPathUnavailable[] = "artifact path unavailable";
constexpr char kProtected[] = "protected binding";
constexpr char kReconciled[] = "orphan operation reconciled";
constexpr char kRetirementFailed[] = "artifact removed but receipt retirement failed";

// True when the recorded owner still runs: the same boot, and the process
// of that id started at the recorded time (a reused id starts later).
bool ownerRuns(const ReconcileState& state, const Receipt& receipt, bool sameBoot) {
  std::uint64_t start = 0;
  return sameBoot && processStart(state.options, receipt.pid, &start) && start == receipt.start;
}

}  // namespace

void noteLiveOwners(ReconcileState& state) {
  if (state.currentBoot.empty()) return;
  for (const std::string& name : state.names) {
    Receipt receipt;
    if (classifyEntry(name) != EntryKind::kReceiptRecord ||
        !readReceipt(state.rootFd.get(), name, &receipt)) {
      continue;
    }
    if (ownerRuns(state, receipt, receipt.boot == state.currentBoot)) {
      state.liveOwnerPaths.insert(receipt.identity.path);
    }
  }
}

void settleReceipt(ReconcileState& state, const std::string& name, const Receipt& receipt) {
  const Options& options = state.options;
  const Identity& recorded = receipt.identity;
  if (state.currentBoot.empty() || receipt.boot.empty()) {
    return add(state.report, recorded, kRecoveryPending, kNoBoot);
  }
  const bool sameBoot = receipt.boot == state.currentBoot;
  // A receipt whose own owner is gone must not take away a file that the
  // live owner of another receipt holds, whatever its phase says.
  if (ownerRuns(state, receipt, sameBoot) || state.liveOwnerPaths.count(recorded.path) != 0) {
    return add(state.report, recorded, kActiveRequired, kLiveOwner);
  }
  // An owner that the proc mount hides from this caller may still run.
  if (sameBoot && processesHidden(options)) {
    return add(state.report, recorded, kActiveRequired, kInventoryUnavailable);
  }
  if (!receipt.reference.empty() || receipt.phase == kPhaseRecovery ||
      receipt.kind == kRecoveryKind) {
    return add(state.report, recorded, kRecoveryPending, kRecoveryReference);
  }
  if (receipt.phase == kPhasePackageManagerActive && sameBoot) {
    return add(state.report, recorded, kRecoveryPending, kPackageManagerInput);
  }

  // One walk to the artifact's directory serves its status, the lease probe
  // and the removal.
  std::string artifact;
  const Fd parent(openParent(recorded.path, &artifact));
  struct stat status {};
  if (parent.get() < 0 ||
      ::fstatat(parent.get(), artifact.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a path inside the tmp root can prove its artifact gone; a missing
    // path elsewhere may just be out of reach.
    const bool gone = errno == ENOENT && under(recorded.path, options.tmpRoot);
    if (gone && unlinkDurably(state, name, 0)) return;
    return add(state.report, recorded, kUnknown, kPathUnavailable);
  }

  // A receipt written while its file was still being written records an
  // early size and hash; the same object (device and inode) counts with
  // what it holds now, and its hash is not compared.
  const bool writing = receipt.phase == kPhaseWriting;
  Identity working = recorded;
  if (writing && sameObject(status, recorded)) {
    working = fromStat(recorded.path, status);
  }

  if (state.budget < working.bytes) {
    return add(state.report, working, kRecoveryPending, kBudgetExhausted);
  }
  // Charged whatever follows: a kept or failed artifact still uses its share.
  state.budget -= working.bytes;

  if (protectedPath(options, working.path)) {
    return add(state.report, working, kActiveRequired, kProtected);
  }
  std::string reason;
  if (liveReferenceAt(options, working, parent.get(), artifact, &reason)) {
    return add(state.report, working, kActiveRequired, reason);
  }
  std::string error;
  if (!removeExactAt(options, working, parent.get(), artifact, !writing, &error, true)) {
    return add(state.report, working, kRecoveryPending, error);
  }
  // The record goes only now that its artifact is gone: a crash before this
  // leaves a receipt whose artifact is missing, which the next pass retires.
  if (unlinkDurably(state, name, 0)) {
    return add(state.report, working, kDeleted, kReconciled);
  }
  add(state.report, working, kRecoveryPending, kRetirementFailed);
}

}  // namespace device_artifact_lifecycle
