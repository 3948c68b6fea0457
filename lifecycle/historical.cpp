#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle/fail.h"
#include "lifecycle/group_parents.h"
#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/liveness.h"
#include "lifecycle/paths.h"
#include "lifecycle/reasons.h"
#include "lifecycle/removal.h"
#include "lifecycle/removal_group.h"
#include "lifecycle/report.h"
#include "lifecycle/sha256.h"
#include "lifecycle/tmp_inventory.h"
#include "workspace/fd.h"
#include "workspace/stop_signals.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr char kProtected[] =
    "protected current binding, recovery input, or verified unrelated file";
constexpr char kNoEvidence[] = "no authenticated historical ownership evidence";
constexpr char kNotRetired[] = "artifact retirement is not established";
constexpr char kRecordedMismatch[] = "historical identity mismatch or mount boundary";
constexpr char kFreshMismatch[] = "historical hash or file identity mismatch";
constexpr char kNotRequested[] = "verified retired artifact; deletion not requested";

// The manifest entries ordered by path, so that all entries naming one path
// sit side by side.
using PathIndex = std::vector<const ManifestEntry*>;

PathIndex indexByPath(const std::vector<ManifestEntry>& entries) {
  PathIndex index;
  index.reserve(entries.size());
  for (const ManifestEntry& entry : entries) index.push_back(&entry);
  std::sort(index.begin(), index.end(), [](const ManifestEntry* a, const ManifestEntry* b) {
    return a->identity.path < b->identity.path;
  });
  return index;
}

// An element whose liveness decision, and removal, wait for its group.
struct Pending {
  Identity fresh;
  const ManifestEntry* entry;
  GroupParents::Parent parent;  // shared by the group's elements in its directory
  std::string name;
  HeldInspection held;  // with the write lease, when the pass removes
  std::size_t row;      // its row among the staged ones
};

// What the pass needs while it settles one inventory element after another.
struct Pass {
  const Options& options;
  const PathIndex& entries;
  bool remove;
  std::uint64_t rootDevice;
  std::uint64_t budget;
  Report* report;
  std::size_t capacity;  // the most elements of one group
  // The group waiting for its decision, the bytes it hashed, and the rows
  // of the elements settled since it began, in inventory order.
  std::vector<Pending> group;
  GroupParents parents;
  std::uint64_t groupBytes = 0;
  std::vector<Item> staged;
};

// Adds a row after those waiting for the group, so that the report keeps
// the inventory's order.
void stage(Pass* pass, const Identity& identity, const char* disposition,
           const std::string& reason) {
  if (pass->group.empty()) return add(pass->report, identity, disposition, reason);
  pass->staged.push_back(Item{identity, disposition, reason});
}

// Decides the group with one liveness scan, removes the elements it finds
// unused as one group of removals (under the receipt root's lock, so that a
// concurrent reconcile run and this pass never work in the quarantine at
// once), and adds the rows held back.
void settleGroup(Pass* pass) {
  std::vector<Subject> subjects;
  for (const Pending& pending : pass->group) {
    subjects.push_back(
        pending.held.file.get() >= 0
            ? Subject{&pending.fresh, HeldLease{pending.held.file.get(), pending.held.lease}, -1,
                      ""}
            : Subject{&pending.fresh, HeldLease{}, pending.parent->get(), pending.name});
  }
  std::vector<std::string> reasons;
  if (!subjects.empty()) liveReferences(pass->options, subjects, &reasons);
  RemovalGroup removal(pass->options, Lock::kTakeOwn);
  std::vector<std::size_t> removals(pass->group.size());
  for (std::size_t i = 0; i < pass->group.size(); ++i) {
    Pending& pending = pass->group[i];
    Item& row = pass->staged[pending.row];
    if (!reasons[i].empty()) {
      row = Item{pending.fresh, kActiveRequired, reasons[i]};
      pending.held = HeldInspection{};
    } else if (!pass->remove) {
      row = Item{pending.fresh, kRecoveryPending, kNotRequested};
    } else {
      removals[i] = removal.add(pending.fresh, pending.parent->get(), pending.name,
                                Digest::kCompare, &pending.held);
    }
  }
  if (pass->remove) removal.run();
  for (std::size_t i = 0; i < pass->group.size(); ++i) {
    const Pending& pending = pass->group[i];
    if (!reasons[i].empty() || !pass->remove) continue;
    pass->staged[pending.row] =
        removal.removed(removals[i])
            ? Item{pending.fresh, kDeleted, pending.entry->evidence}
            : Item{pending.fresh, kRecoveryPending, removal.reason(removals[i])};
  }
  pass->group.clear();
  pass->parents.clear();
  pass->groupBytes = 0;
  for (const Item& item : pass->staged) {
    add(pass->report, item.identity, item.disposition, item.reason);
  }
  pass->staged.clear();
}

// Opens the tmp root itself, not whatever a link in its place points to, and
// takes the device that bounds the inventory.
bool openTmpRoot(const std::string& path, Fd* root, std::uint64_t* device) {
  std::string name;
  const Fd parent(openParent(path, &name));
  if (parent.get() < 0) return false;
  root->reset(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (root->get() < 0 || ::fstat(root->get(), &status) != 0) return false;
  *device = static_cast<std::uint64_t>(status.st_dev);
  return true;
}

// Lists the tmp root. The descriptors are closed again before any element is
// settled, so that the liveness scans never see this process holding a
// directory of the tree.
enum class Inventory { kTaken, kRootUnavailable, kIncomplete };

Inventory takeInventory(const Options& options, std::vector<Identity>* inventory,
                        std::uint64_t* rootDevice, std::string* error) {
  Fd root;
  if (!openTmpRoot(options.tmpRoot, &root, rootDevice)) return Inventory::kRootUnavailable;
  if (!scanTree(root.get(), options.tmpRoot, *rootDevice, options, inventory, 0, error)) {
    return Inventory::kIncomplete;
  }
  return Inventory::kTaken;
}

// The manifest entry naming path. Every entry naming it is found, so that a
// second entry for the same path is never overlooked: false for such a
// duplicate; *entry is null when no entry names path.
bool findEntry(const PathIndex& entries, const std::string& path, const ManifestEntry** entry) {
  *entry = nullptr;
  const auto first =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const ManifestEntry* candidate, const std::string& wanted) {
                         return candidate->identity.path < wanted;
                       });
  if (first == entries.end() || (*first)->identity.path != path) return true;
  const auto next = first + 1;
  if (next != entries.end() && (*next)->identity.path == path) return false;
  *entry = *first;
  return true;
}

// The recorded identity must name the very object listed, on the tmp root's
// own file system, and a file must carry the digest that proves its content.
bool recordedIdentityHolds(const Pass& pass, const Identity& element, const Identity& recorded) {
  return identityMatches(element, recorded, false) && element.device == pass.rootDevice &&
         (element.directory || recorded.sha256.size() == kDigestLength);
}

// Adds the one row that element gets. False only for a path that two
// manifest entries name: which of them to trust cannot be decided.
bool settle(Pass* pass, const Identity& element) {
  // A directory is decided only once the removals inside it have ended.
  if (element.directory &&
      std::any_of(pass->group.begin(), pass->group.end(), [&](const Pending& pending) {
        return under(pending.fresh.path, element.path);
      })) {
    settleGroup(pass);
  }
  if (protectedPath(pass->options, element.path)) {
    stage(pass, element, kActiveRequired, kProtected);
    return true;
  }
  const ManifestEntry* entry = nullptr;
  if (!findEntry(pass->entries, element.path, &entry)) return false;
  if (entry == nullptr) {
    stage(pass, element, kUnknown, kNoEvidence);
    return true;
  }
  if (!entry->retired || entry->evidence.empty()) {
    stage(pass, element, kRecoveryPending, kNotRetired);
    return true;
  }
  if (!recordedIdentityHolds(*pass, element, entry->identity)) {
    stage(pass, element, kUnknown, kRecordedMismatch);
    return true;
  }
  if (pass->budget < element.bytes) {
    stage(pass, element, kRecoveryPending, kBudgetExhausted);
    return true;
  }
  pass->budget -= element.bytes;

  // The hash limit is the size just charged rather than maxBytes, so that the
  // bytes hashed in one pass never exceed the budget: a file that grew after
  // it was listed is refused unread instead of hashed in full, and gets the
  // same row, since it no longer matches its entry either way.
  // One walk to the element's directory serves the inspection, the lease
  // probe and the removal, and the group's other elements in the same
  // directory. A removal keeps the inspection with its write lease, so that
  // a file still unopened at its removal is not hashed again.
  std::string name;
  Pending pending{Identity{}, entry, pass->parents.open(element.path, &name), name, {}, 0};
  const bool inspected = pass->remove
                             ? inspectHeldAt(pending.parent->get(), name, element.path,
                                             &pending.fresh, element.bytes, nullptr, &pending.held)
                             : inspectIdentityAt(pending.parent->get(), name, element.path,
                                                 &pending.fresh, element.bytes, nullptr);
  releaseBrokenLeases();
  if (!inspected || !identityMatches(pending.fresh, entry->identity, true)) {
    stage(pass, element, kUnknown, kFreshMismatch);
    return true;
  }
  pending.row = pass->staged.size();
  pass->staged.push_back(Item{pending.fresh, "", ""});
  pass->groupBytes += element.bytes;
  pass->parents.keep(element.path, pending.parent);
  pass->group.push_back(std::move(pending));
  if (pass->group.size() >= pass->capacity || pass->groupBytes >= kGroupHashBytes) {
    settleGroup(pass);
  }
  return true;
}

bool historicalPass(const Options& options, const std::vector<ManifestEntry>& entries, bool remove,
                    Report* report, std::string* error) {
  if (entries.size() > options.maxEntries) {
    fail(error, "invalid manifest or report");
    return false;
  }
  // Room for the largest inventory up front: growing it would copy every
  // element each time, and only the pages used are ever touched.
  std::vector<Identity> inventory;
  inventory.reserve(options.maxEntries);
  std::uint64_t rootDevice = 0;
  switch (takeInventory(options, &inventory, &rootDevice, error)) {
    case Inventory::kRootUnavailable:
      fail(error, "tmp root unavailable");
      return false;
    case Inventory::kIncomplete:
      return false;
    case Inventory::kTaken:
      break;
  }
  report->items.reserve(report->items.size() + inventory.size());
  const PathIndex index = indexByPath(entries);
  Pass pass{options, index, remove, rootDevice, options.maxBytes, report, groupCapacity(options),
            {},      {},    0,      {}};
  // The inventory is in pre-order, so settling it backwards reaches every
  // directory after everything inside it, when it may have become empty.
  for (auto element = inventory.rbegin(); element != inventory.rend(); ++element) {
    // A stop is taken only between artifacts, and between groups of
    // removals: a removal under way completes or goes back as it would on
    // any failure. The group still waiting goes unreported.
    if (task_workspace::detail::stopRequested()) {
      fail(error, task_workspace::detail::kInterrupted);
      return false;
    }
    if (!settle(&pass, *element)) {
      // What came before the duplicate is settled and reported, as it would
      // have been one artifact at a time.
      settleGroup(&pass);
      fail(error, "duplicate manifest path");
      return false;
    }
  }
  settleGroup(&pass);
  return true;
}

}  // namespace

bool reconcileHistorical(const Options& options, const std::vector<ManifestEntry>& entries,
                         bool remove, Report* report, std::string* error) {
  if (report == nullptr) {
    fail(error, "invalid manifest or report");
    return false;
  }
  if (historicalPass(options, entries, remove, report, error)) return true;
  // Whatever a pass that stopped short did not reach goes unreported.
  report->complete = false;
  return false;
}

}  // namespace device_artifact_lifecycle
