#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/lease.h"
#include "lifecycle/liveness.h"
#include "lifecycle/paths.h"
#include "lifecycle/proc_visibility.h"
#include "lifecycle/process.h"
#include "lifecycle/reasons.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/reconcile.h"
#include "lifecycle/removal.h"
#include "lifecycle/removal_group.h"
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

// True when one path is the other or lies inside it.
bool related(const std::string& a, const std::string& b) {
  return a == b || under(a, b) || under(b, a);
}

// True when the recorded owner still runs: the same boot, and the process
// of that id started at the recorded time (a reused id starts later). Many
// receipts share an owner: one found gone is not looked for again.
bool ownerRuns(ReconcileState& state, const Receipt& receipt, bool sameBoot) {
  if (!sameBoot) return false;
  const auto seen = state.ownerEntries.find(receipt.pid);
  if (seen != state.ownerEntries.end() && seen->second != receipt.start) return false;
  std::uint64_t start = 0;
  switch (readProcessStart(state.options, receipt.pid, &start)) {
    case StartReading::kRead:
      state.ownerEntries[receipt.pid] = start;
      return start == receipt.start;
    case StartReading::kAbsent:
      state.ownerEntries[receipt.pid] = std::nullopt;
      return false;
    case StartReading::kUnreadable:
      break;
  }
  return false;
}

// True when the proc mount hides other users' processes from this caller.
// Found once, it holds for the rest of the pass: the mount table is read
// again only while it shows everything.
bool ownersMayBeHidden(ReconcileState& state) {
  if (!state.processesHidden) state.processesHidden = processesHidden(state.options);
  return state.processesHidden;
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
    state.receipts.emplace(name, std::move(receipt));
  }
}

void settleReceipt(ReconcileState& state, const std::string& name, const Receipt& receipt) {
  const Options& options = state.options;
  const Identity& recorded = receipt.identity;
  // An artifact is looked at only once no waiting removal can still change
  // it: none of the same path, or inside it, or holding it.
  if (std::any_of(state.group.begin(), state.group.end(), [&](const PendingReceipt& pending) {
        return related(pending.working.path, recorded.path);
      })) {
    settleGroup(state);
  }
  if (state.currentBoot.empty() || receipt.boot.empty()) {
    return stage(state, recorded, kRecoveryPending, kNoBoot);
  }
  const bool sameBoot = receipt.boot == state.currentBoot;
  // A receipt whose own owner is gone must not take away a file that the
  // live owner of another receipt holds, whatever its phase says.
  if (state.liveOwnerPaths.count(recorded.path) != 0 || ownerRuns(state, receipt, sameBoot)) {
    return stage(state, recorded, kActiveRequired, kLiveOwner);
  }
  // An owner that the proc mount hides from this caller may still run.
  if (sameBoot && ownersMayBeHidden(state)) {
    return stage(state, recorded, kActiveRequired, kInventoryUnavailable);
  }
  if (!receipt.reference.empty() || receipt.phase == kPhaseRecovery ||
      receipt.kind == kRecoveryKind) {
    return stage(state, recorded, kRecoveryPending, kRecoveryReference);
  }
  if (receipt.phase == kPhasePackageManagerActive && sameBoot) {
    return stage(state, recorded, kRecoveryPending, kPackageManagerInput);
  }

  // One walk to the artifact's directory serves its status, the inspection
  // and the removal, and the group's other artifacts in that directory. That
  // a name is missing is proven by a walk of its own, made now.
  std::string artifact;
  GroupParents::Parent parent = state.parents.open(recorded.path, &artifact);
  struct stat status {};
  const auto present = [&] {
    return parent->get() >= 0 &&
           ::fstatat(parent->get(), artifact.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  };
  bool found = present();
  if (!found && parent->get() >= 0) {
    parent = GroupParents::walk(recorded.path, &artifact);
    found = present();
  }
  if (!found) {
    // Only a path inside the tmp root can prove its artifact gone; a missing
    // path elsewhere may just be out of reach.
    const bool gone = errno == ENOENT && under(recorded.path, options.tmpRoot);
    if (gone && unlinkDurably(state, name, 0)) return;
    return stage(state, recorded, kUnknown, kPathUnavailable);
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
    return stage(state, working, kRecoveryPending, kBudgetExhausted);
  }
  // Charged whatever follows: a kept or failed artifact still uses its share.
  state.budget -= working.bytes;

  if (protectedPath(options, working.path)) {
    return stage(state, working, kActiveRequired, kProtected);
  }
  state.groupBytes += working.bytes;
  PendingReceipt pending{working, name, parent, artifact, writing, state.staged.size(),
                         {},      {},   false};
  // The removal's own inspection, taken now under a write lease: the
  // decision's scan reads that lease instead of probing one, and while it
  // holds the removal does not hash the file again.
  if (inspectHeldAt(pending.parent->get(), artifact, working.path, &pending.fresh, working.bytes,
                    nullptr, &pending.held)) {
    pending.matched = identityMatches(working, pending.fresh, !writing);
  } else {
    pending.held = HeldInspection{};
  }
  releaseBrokenLeases();
  state.parents.keep(working.path, pending.parent);
  state.group.push_back(std::move(pending));
  state.staged.push_back(Item{working, "", ""});
  if (state.group.size() >= state.capacity || state.groupBytes >= kGroupHashBytes) {
    settleGroup(state);
  }
}

void settleGroup(ReconcileState& state) {
  std::vector<PendingReceipt>& group = state.group;
  std::vector<Subject> subjects;
  for (const PendingReceipt& pending : group) {
    subjects.push_back(
        pending.held.file.get() >= 0
            ? Subject{&pending.working, HeldLease{pending.held.file.get(), pending.held.lease}, -1,
                      ""}
            : Subject{&pending.working, HeldLease{}, pending.parent->get(), pending.artifact});
  }
  std::vector<std::string> reasons;
  if (!subjects.empty()) liveReferences(state.options, subjects, &reasons);
  RemovalGroup removal(state.options, Lock::kHeldByCaller);
  std::vector<std::size_t> removals(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    PendingReceipt& pending = group[i];
    if (!reasons[i].empty()) {
      state.staged[pending.row] = Item{pending.working, kActiveRequired, reasons[i]};
      pending.held = HeldInspection{};
      continue;
    }
    // A receipt written while its file was still being written records an
    // early hash, which is not compared. An inspection that did not match
    // goes first: the removal inspects again, under a lease of its own.
    const Digest digest = pending.writing ? Digest::kIgnore : Digest::kCompare;
    if (pending.matched) {
      removals[i] = removal.add(pending.fresh, pending.parent->get(), pending.artifact, digest,
                                &pending.held);
    } else {
      pending.held = HeldInspection{};
      removals[i] = removal.add(pending.working, pending.parent->get(), pending.artifact, digest);
    }
  }
  removal.run();
  // The records go only now that their artifacts are gone: a crash before
  // this leaves a receipt whose artifact is missing, which the next pass
  // retires.
  std::vector<const PendingReceipt*> retired;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const PendingReceipt& pending = group[i];
    Item& row = state.staged[pending.row];
    if (!reasons[i].empty()) continue;
    if (!removal.removed(removals[i])) {
      row = Item{pending.working, kRecoveryPending, removal.reason(removals[i])};
    } else if (::unlinkat(state.rootFd.get(), pending.name.c_str(), 0) == 0) {
      retired.push_back(&pending);
    } else {
      row = Item{pending.working, kRecoveryPending, kRetirementFailed};
    }
  }
  const bool durable = retired.empty() || ::fsync(state.rootFd.get()) == 0;
  for (const PendingReceipt* pending : retired) {
    state.staged[pending->row] = durable
                                     ? Item{pending->working, kDeleted, kReconciled}
                                     : Item{pending->working, kRecoveryPending, kRetirementFailed};
  }
  group.clear();
  state.parents.clear();
  state.groupBytes = 0;
  for (const Item& item : state.staged) {
    add(state.report, item.identity, item.disposition, item.reason);
  }
  state.staged.clear();
}

}  // namespace device_artifact_lifecycle
