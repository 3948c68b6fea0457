#include "lifecycle/reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lifecycle/directory_stream.h"
#include "lifecycle/fail.h"
#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"
#include "lifecycle/private_file.h"
#include "lifecycle/process.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/removal_group.h"
#include "lifecycle/report.h"
#include "workspace/root.h"
#include "workspace/stop_signals.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr char kUnsafeAlias[] = "unsafe private creation alias";
constexpr char kUnsafeResidue[] = "unsafe private record-write residue";
constexpr char kUnrecognized[] = "unrecognized private receipt entry";

enum class Inventory { kTaken, kUnavailable, kLimit };

// Lists the receipt root into state.names in directory order, leaving out
// ".", ".." and the lock file.
Inventory takeInventory(ReconcileState& state) {
  // The stream closes its own duplicate, never the root descriptor; nothing
  // else reads the root's (shared) directory offset.
  Fd copy(::fcntl(state.rootFd.get(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return Inventory::kUnavailable;
  DirectoryStream stream(::fdopendir(copy.get()));
  if (stream == nullptr) return Inventory::kUnavailable;
  static_cast<void>(copy.release());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    // A listing cut short by a read error would settle some entries and
    // leave the rest unseen behind a report that looks complete.
    if (entry == nullptr) return errno == 0 ? Inventory::kTaken : Inventory::kUnavailable;
    std::string name = entry->d_name;
    if (classifyEntry(name) == EntryKind::kNotInventoried) continue;
    if (state.names.size() >= state.options.maxEntries) return Inventory::kLimit;
    state.names.push_back(std::move(name));
  }
}

void settleAlias(ReconcileState& state, const std::string& name) {
  struct stat status {};
  if (::fstatat(state.rootFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      aliasFile(status) && unlinkDurably(state, name, 0)) {
    return;
  }
  stage(state, entryIdentity(state, name), kUnknown, kUnsafeAlias);
}

void settleResidue(ReconcileState& state, const std::string& name) {
  struct stat status {};
  if (::fstatat(state.rootFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      soundPrivateFile(status) &&
      !liveReferenceAt(state.options, fromStat(entryPath(state, name), status), state.rootFd.get(),
                       name, nullptr) &&
      unlinkDurably(state, name, 0)) {
    return;
  }
  stage(state, entryIdentity(state, name), kUnknown, kUnsafeResidue);
}

void settleReceiptRecord(ReconcileState& state, const std::string& name) {
  Receipt receipt;
  const auto read = state.receipts.find(name);
  if (read != state.receipts.end()) {
    receipt = std::move(read->second);
    state.receipts.erase(read);
  } else if (!readReceipt(state.rootFd.get(), name, &receipt)) {
    stage(state, entryIdentity(state, name), kUnknown, kUnrecognized);
    return;
  }
  settleReceipt(state, name, receipt);
}

// The second sweep's rule for one name; creation aliases were settled by the
// first sweep.
void settleEntry(ReconcileState& state, const std::string& name) {
  switch (classifyEntry(name)) {
    case EntryKind::kCreationAlias:
      return;
    case EntryKind::kRecordWriteResidue:
      return settleResidue(state, name);
    case EntryKind::kQuarantineEntry:
      return settleQuarantineEntry(state, name);
    case EntryKind::kReapRecord:
      // Finishing a way back cut short changes the link count of a public
      // file, which a waiting removal must see as a removal before it would.
      settleGroup(state);
      return settleReapRecord(state, name);
    case EntryKind::kReceiptRecord:
      return settleReceiptRecord(state, name);
    case EntryKind::kNotInventoried:
    case EntryKind::kUnrecognized:
      break;
  }
  stage(state, entryIdentity(state, name), kUnknown, kUnrecognized);
}

}  // namespace

std::string entryPath(const ReconcileState& state, const std::string& name) {
  return state.options.receiptRoot + "/" + name;
}

Identity entryIdentity(const ReconcileState& state, const std::string& name) {
  Identity identity;
  identity.path = entryPath(state, name);
  return identity;
}

void stage(ReconcileState& state, const Identity& identity, const char* disposition,
           const std::string& reason) {
  if (state.group.empty()) return add(state.report, identity, disposition, reason);
  state.staged.push_back(Item{identity, disposition, reason});
}

bool unlinkDurably(const ReconcileState& state, const std::string& name, int flags) {
  return ::unlinkat(state.rootFd.get(), name.c_str(), flags) == 0 &&
         ::fsync(state.rootFd.get()) == 0;
}

namespace {

// Settles the entries of the inventory in two sweeps. False when a stop was
// requested: it is taken only between entries, so a removal under way
// completes or goes back as it would on any failure; a group still waiting
// for its removals goes unreported.
bool settleInventory(ReconcileState& state) {
  // A creation alias may be a second link to a receipted artifact, which
  // fails the one-link identity check until the alias is gone: aliases go
  // first, wherever the listing put them.
  for (const std::string& name : state.names) {
    if (classifyEntry(name) != EntryKind::kCreationAlias) continue;
    if (task_workspace::detail::stopRequested()) return false;
    settleAlias(state, name);
  }
  for (const std::string& name : state.names) {
    if (task_workspace::detail::stopRequested()) return false;
    settleEntry(state, name);
  }
  settleGroup(state);
  return true;
}

// The pass itself, once the report is known to exist.
bool ownedArtifactsPass(const Options& options, Report* report, std::string* error) {
  Fd root(task_workspace::detail::openRoot(options.receiptRoot, false, error));
  if (root.get() < 0) {
    // Nothing has ever been recorded; openRoot's text stays in the error
    // slot but the pass has succeeded.
    if (errno == ENOENT) return true;
    fail(error, "receipt root unavailable");
    return false;
  }
  const Fd lock(task_workspace::detail::serialize(root.get(), error));
  if (lock.get() < 0) return false;

  ReconcileState state(options, report, std::move(root));
  switch (takeInventory(state)) {
    case Inventory::kTaken:
      break;
    case Inventory::kUnavailable:
      fail(error, "receipt inventory unavailable");
      return false;
    case Inventory::kLimit:
      fail(error, "receipt inventory limit");
      return false;
  }
  state.currentBoot = bootId(options);
  state.budget = options.maxBytes;
  state.capacity = groupCapacity(options);
  noteLiveOwners(state);
  if (settleInventory(state)) return true;
  fail(error, task_workspace::detail::kInterrupted);
  return false;
}

}  // namespace

bool reconcileOwnedArtifacts(const Options& options, Report* report, std::string* error) {
  if (report == nullptr) {
    fail(error, "missing cleanup report");
    return false;
  }
  if (ownedArtifactsPass(options, report, error)) return true;
  // Whatever a pass that stopped short did not reach goes unreported.
  report->complete = false;
  return false;
}

}  // namespace device_artifact_lifecycle
