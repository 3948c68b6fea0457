#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/group_parents.h"
#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/receipts.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {

// A valid receipt whose artifact waits for its group's liveness scan and
// removal.
struct PendingReceipt {
  Identity working;  // the identity the artifact is removed by
  std::string name;  // the receipt record's name
  // The artifact's directory, shared by the group's artifacts in it.
  GroupParents::Parent parent;
  std::string artifact;  // the artifact's name in parent
  bool writing = false;  // recorded in phase "writing": the digest is not compared
  std::size_t row = 0;   // its row among the staged ones
  // The removal's inspection, taken before the decision with its write
  // lease, and what it found when that matched working.
  HeldInspection held;
  Identity fresh;
  bool matched = false;
};

// What one reconcile pass shares between its sweeps and settle rules, for
// the whole pass. The pass holds the receipt root's lock while this exists.
struct ReconcileState {
  ReconcileState(const Options& runOptions, Report* runReport, task_workspace::detail::Fd root)
      : options(runOptions), report(runReport), rootFd(std::move(root)) {}

  const Options& options;
  Report* report;                     // never null
  task_workspace::detail::Fd rootFd;  // the verified receipt root
  std::vector<std::string> names;     // the inventory, in directory order
  std::string currentBoot;            // empty when the boot identity is unavailable
  std::uint64_t budget = 0;           // hash budget left, charged in inventory order
  // The artifact paths of the receipts whose operation owner still runs.
  std::set<std::string> liveOwnerPaths;
  // What the first reading of each owner's process id found: the start time
  // of the process there, or nothing for no entry. An owner found gone stays
  // gone, since no later process under that id can have started at its time.
  std::map<int, std::optional<std::uint64_t>> ownerEntries;
  bool processesHidden = false;  // the proc mount was found to hide processes
  // The valid receipt records noteLiveOwners read, by name, each until it is
  // settled: under the lock no writer changes them, so one read serves both
  // sweeps.
  std::map<std::string, Receipt> receipts;
  std::size_t capacity = 1;  // the most receipts of one group
  // The group waiting for its decision, the bytes it will hash, and the rows
  // of the entries settled since it began, in settling order.
  std::vector<PendingReceipt> group;
  GroupParents parents;  // the group's walks to its artifacts' directories
  std::uint64_t groupBytes = 0;
  std::vector<Item> staged;
};

// Adds a row to the report, after those of the group still waiting, so that
// the report keeps the settling order.
void stage(ReconcileState& state, const Identity& identity, const char* disposition,
           const std::string& reason);

// Settles the waiting group: one liveness scan decides it, the artifacts
// found unused are removed as one group of removals, and the records of the
// receipts whose artifacts are gone are retired with one flush. Then the
// rows held back go to the report.
void settleGroup(ReconcileState& state);

// The reported path of a receipt root entry: receiptRoot as configured, "/"
// and the name.
std::string entryPath(const ReconcileState& state, const std::string& name);

// An identity that holds only the entry path, for rows about an entry itself.
Identity entryIdentity(const ReconcileState& state, const std::string& name);

// Unlinks name relative to the receipt root with flags, then flushes the
// root; an entry counts as removed only when both succeed.
bool unlinkDurably(const ReconcileState& state, const std::string& name, int flags);

// Fills state.liveOwnerPaths with the artifact path of every valid receipt
// record in the inventory whose operation owner still runs, so that no other
// receipt for the same path removes what that operation holds, and keeps
// each valid record in state.receipts. Needs state.currentBoot.
void noteLiveOwners(ReconcileState& state);

// Decides the fate of a valid receipt's artifact: kept while its owner
// runs or the owner of another receipt for the same path does (as noted in
// state.liveOwnerPaths), while it is held for recovery, protected, in use or beyond the hash
// budget; otherwise removed exactly with its group (see settleGroup), and
// only then the receipt record name retired. Adds at most one row; a
// receipt retired because its artifact is already gone from the tmp root
// adds none.
void settleReceipt(ReconcileState& state, const std::string& name, const Receipt& receipt);

// Reports a quarantine entry whose reap record is not in the inventory, and
// leaves it; with its record there it is left for settleReapRecord.
void settleQuarantineEntry(ReconcileState& state, const std::string& name);

// Finishes the interrupted removal that the reap record name describes when
// its quarantine entry is still exactly the recorded artifact and nothing
// holds it, or removes the record alone when the entry is gone; otherwise
// reports why and leaves both. Never restores an artifact to its old place.
void settleReapRecord(ReconcileState& state, const std::string& name);

}  // namespace device_artifact_lifecycle
