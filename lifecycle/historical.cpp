#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle/fail.h"
#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/liveness.h"
#include "lifecycle/paths.h"
#include "lifecycle/reasons.h"
#include "lifecycle/removal.h"
#include "lifecycle/report.h"
#include "lifecycle/sha256.h"
#include "lifecycle/tmp_inventory.h"
#include "workspace/fd.h"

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

// What the pass needs while it settles one inventory element after another.
struct Pass {
  const Options& options;
  const PathIndex& entries;
  bool remove;
  std::uint64_t rootDevice;
  std::uint64_t budget;
  Report* report;
};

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
  Report* report = pass->report;
  if (protectedPath(pass->options, element.path)) {
    add(report, element, kActiveRequired, kProtected);
    return true;
  }
  const ManifestEntry* entry = nullptr;
  if (!findEntry(pass->entries, element.path, &entry)) return false;
  if (entry == nullptr) {
    add(report, element, kUnknown, kNoEvidence);
    return true;
  }
  if (!entry->retired || entry->evidence.empty()) {
    add(report, element, kRecoveryPending, kNotRetired);
    return true;
  }
  if (!recordedIdentityHolds(*pass, element, entry->identity)) {
    add(report, element, kUnknown, kRecordedMismatch);
    return true;
  }
  if (pass->budget < element.bytes) {
    add(report, element, kRecoveryPending, kBudgetExhausted);
    return true;
  }
  pass->budget -= element.bytes;

  // The hash limit is the size just charged rather than maxBytes, so that the
  // bytes hashed in one pass never exceed the budget: a file that grew after
  // it was listed is refused unread instead of hashed in full, and gets the
  // same row, since it no longer matches its entry either way.
  // One walk to the element's directory serves the inspection, the lease
  // probe and the removal.
  std::string name;
  const Fd parent(openParent(element.path, &name));
  Identity fresh;
  if (!inspectIdentityAt(parent.get(), name, element.path, &fresh, element.bytes, nullptr) ||
      !identityMatches(fresh, entry->identity, true)) {
    add(report, element, kUnknown, kFreshMismatch);
    return true;
  }
  std::string reason;
  if (liveReferenceAt(pass->options, fresh, parent.get(), name, &reason)) {
    add(report, fresh, kActiveRequired, reason);
    return true;
  }
  if (!pass->remove) {
    add(report, fresh, kRecoveryPending, kNotRequested);
    return true;
  }
  // Each removal takes the receipt root's lock for itself, so a concurrent
  // reconcile run and this pass never work in the quarantine at once.
  if (removeExactAt(pass->options, fresh, parent.get(), name, true, &reason, false)) {
    add(report, fresh, kDeleted, entry->evidence);
  } else {
    add(report, fresh, kRecoveryPending, reason);
  }
  return true;
}

}  // namespace

bool reconcileHistorical(const Options& options, const std::vector<ManifestEntry>& entries,
                         bool remove, Report* report, std::string* error) {
  if (report == nullptr || entries.size() > options.maxEntries) {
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
      // Whatever the partial inventory missed would go unreported.
      report->complete = false;
      return false;
    case Inventory::kTaken:
      break;
  }
  report->items.reserve(report->items.size() + inventory.size());
  const PathIndex index = indexByPath(entries);
  Pass pass{options, index, remove, rootDevice, options.maxBytes, report};
  // The inventory is in pre-order, so settling it backwards reaches every
  // directory after everything inside it, when it may have become empty.
  for (auto element = inventory.rbegin(); element != inventory.rend(); ++element) {
    if (!settle(&pass, *element)) {
      fail(error, "duplicate manifest path");
      return false;
    }
  }
  return true;
}

}  // namespace device_artifact_lifecycle
