#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "lifecycle/identity.h"
#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/liveness.h"
#include "lifecycle/mount_holds.h"
#include "lifecycle/paths.h"
#include "lifecycle/private_file.h"
#include "lifecycle/private_record.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/reconcile.h"
#include "lifecycle/removal.h"
#include "lifecycle/report.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::size_t kSuffixLength = sizeof kQuarantineSuffix - 1;

constexpr char kOrphanedEntry[] = "quarantine has no durable ownership record";
constexpr char kInvalidRecord[] = "invalid quarantine recovery record";
constexpr char kEntryUnavailable[] = "quarantine file unavailable";
constexpr char kHeldOrOverBudget[] = "quarantine remains referenced or exceeds hash budget";
constexpr char kUnsafeEntry[] = "quarantined artifact is unsafe";
constexpr char kMismatch[] = "quarantine identity mismatch";
constexpr char kUnfinished[] = "cannot finish interrupted quarantine cleanup";
constexpr char kResumed[] = "interrupted exact artifact cleanup resumed";

// The other name of a pair: the same tag with the other suffix.
std::string paired(const std::string& name, const char* suffix) {
  return name.substr(0, name.size() - kSuffixLength) + suffix;
}

// Reads and validates the reap record name into *recorded: a sound private
// file holding one JSON object with the identity members, a "quarantine"
// text (up to its first NUL) equal to quarantine, and a recorded path inside
// the tmp root.
bool readReapRecord(const ReconcileState& state, const std::string& name,
                    const std::string& quarantine, Identity* recorded) {
  std::string text;
  if (!readPrivateRecord(state.rootFd.get(), name, &text)) return false;
  rapidjson::Document document;
  if (!parseJson(text, &document) || !parseIdentity(document, recorded)) return false;
  const rapidjson::Value* recordedEntry = member(document, "quarantine");
  if (recordedEntry == nullptr || !recordedEntry->IsString()) return false;
  // Compared as a C string, so the value ends at its first NUL.
  if (quarantine != recordedEntry->GetString()) return false;
  return under(recorded->path, state.options.tmpRoot);
}

// A way back by link and unlink (where RENAME_NOREPLACE is missing) that a
// crash or a failed unlink cut short leaves the quarantine entry and the
// public file as two names of one regular file. The way back is finished:
// the quarantine name goes, then the record, each flushed, and no row. Only
// a name goes, never content: the public name keeps the file.
bool finishWayBack(ReconcileState& state, const Identity& recorded, const struct stat& entry,
                   const std::string& quarantine, const std::string& record) {
  if (recorded.directory || !S_ISREG(entry.st_mode) || entry.st_nlink != 2 ||
      static_cast<std::uint64_t>(entry.st_dev) != recorded.device ||
      static_cast<std::uint64_t>(entry.st_ino) != recorded.inode) {
    return false;
  }
  std::string publicName;
  const Fd parent(openParent(recorded.path, &publicName));
  struct stat atPublic {};
  if (parent.get() < 0 ||
      ::fstatat(parent.get(), publicName.c_str(), &atPublic, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(atPublic.st_mode) || atPublic.st_dev != entry.st_dev ||
      atPublic.st_ino != entry.st_ino) {
    return false;
  }
  if (unlinkDurably(state, quarantine, 0) && unlinkDurably(state, record, 0)) return true;
  stage(state, recorded, kRecoveryPending, kUnfinished);
  return true;
}

}  // namespace

void settleQuarantineEntry(ReconcileState& state, const std::string& name) {
  const std::string record = paired(name, kReapRecordSuffix);
  // Only the inventory counts: a record that appeared after the listing is
  // settled by the next pass, together with this entry.
  if (std::find(state.names.begin(), state.names.end(), record) != state.names.end()) return;
  stage(state, entryIdentity(state, name), kUnknown, kOrphanedEntry);
}

void settleReapRecord(ReconcileState& state, const std::string& name) {
  const Options& options = state.options;
  const std::string quarantine = paired(name, kQuarantineSuffix);
  Identity recorded;
  if (!readReapRecord(state, name, quarantine, &recorded)) {
    return stage(state, entryIdentity(state, name), kUnknown, kInvalidRecord);
  }

  struct stat status {};
  if (::fstatat(state.rootFd.get(), quarantine.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // No entry: the removal never moved the artifact, or finished with it
    // and stopped before dropping its record. Either way only the record is
    // left to go; an artifact still at its public path is its receipt's
    // business.
    if (errno == ENOENT && unlinkDurably(state, name, 0)) return;
    return stage(state, recorded, kRecoveryPending, kEntryUnavailable);
  }

  if (finishWayBack(state, recorded, status, quarantine, name)) return;

  if (protectedPath(options, recorded.path) || state.budget < recorded.bytes) {
    return stage(state, recorded, kRecoveryPending, kHeldOrOverBudget);
  }
  state.budget -= recorded.bytes;

  Identity current;
  if (!inspectIdentityAt(state.rootFd.get(), quarantine, entryPath(state, quarantine), &current,
                         options.maxBytes, nullptr)) {
    return stage(state, recorded, kUnknown, kUnsafeEntry);
  }
  current.path = recorded.path;
  if (!identityMatches(current, recorded, true)) {
    return stage(state, recorded, kUnknown, kMismatch);
  }
  // The probe of a regular file reaches it where it is now, through the
  // receipt root already open.
  std::string reason;
  if (mountHolds(options, options.receiptRoot, entryPath(state, quarantine), &reason) ||
      liveReferenceAt(options, recorded, state.rootFd.get(), quarantine, &reason)) {
    return stage(state, recorded, kActiveRequired, reason);
  }
  // Entry before record: a crash between the two leaves a record alone,
  // which the next pass drops without a row.
  if (unlinkDurably(state, quarantine, recorded.directory ? AT_REMOVEDIR : 0) &&
      unlinkDurably(state, name, 0)) {
    return stage(state, recorded, kDeleted, kResumed);
  }
  stage(state, recorded, kRecoveryPending, kUnfinished);
}

}  // namespace device_artifact_lifecycle
