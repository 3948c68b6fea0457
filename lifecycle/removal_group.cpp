#include "lifecycle/removal_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/directory_stream.h"
#include "lifecycle/liveness.h"
#include "lifecycle/mount_holds.h"
#include "lifecycle/moves.h"
#include "lifecycle/paths.h"
#include "lifecycle/private_record.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/removal.h"
#include "workspace/random_name.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

// An artifact of a group holds its directory and its inspection open, and,
// while its reap record is written, that record's temporary, of which a
// group holds up to kPrivateWriteWindow at once.
constexpr std::size_t kDescriptorsPerArtifact = 2;
// What the pass, the receipt root, its lock, the random source and one
// liveness or mount scan hold open at once, with room to spare.
constexpr std::size_t kReservedDescriptors = 32;

constexpr char kOutside[] = "outside managed tmp root";
constexpr char kProtected[] = "current binding or recovery reference";
constexpr char kIdentityChanged[] = "file identity changed";
constexpr char kQuarantineUnavailable[] = "quarantine is unavailable or crosses mount boundary";
constexpr char kCollision[] = "quarantine collision";
constexpr char kNotQuarantined[] = "cannot quarantine exact artifact";
constexpr char kNotRemoved[] = "artifact changed, remained nonempty, or removal was not durable";
constexpr char kNotDurable[] = "artifact removal durability failed";

bool hasType(const struct stat& status, bool directory) {
  return directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The descriptors this process holds, counted in its own descriptor
// directory; false when that cannot be read.
bool openDescriptors(std::size_t* count) {
  DirectoryStream stream(::opendir("/proc/self/fd"));
  if (stream == nullptr) return false;
  *count = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    if (entry->d_name[0] != '.') ++*count;
  }
  return true;
}

// The directory that a walk from "/" reaches for the parent of an
// artifact's path, walked once for all the artifacts of one directory.
class ParentWalks {
 public:
  // True when the parent directory reached from "/" by path is still the one
  // the removal holds: one moved out of the tmp root meanwhile (or replaced)
  // would have the artifact taken from outside it.
  bool inPlace(const std::string& path, int parent) {
    const std::string directory = path.substr(0, path.rfind('/'));
    auto found = std::find_if(walked_.begin(), walked_.end(),
                              [&](const Walked& known) { return known.directory == directory; });
    if (found == walked_.end()) {
      std::string name;
      const Fd now(openParent(path, &name));
      Walked walked{directory, {}, false};
      walked.reached = now.get() >= 0 && ::fstat(now.get(), &walked.status) == 0;
      found = walked_.insert(walked_.end(), std::move(walked));
    }
    struct stat held {};
    return found->reached && ::fstat(parent, &held) == 0 && sameObject(held, found->status);
  }

 private:
  struct Walked {
    std::string directory;
    struct stat status;
    bool reached;
  };
  std::vector<Walked> walked_;
};

// Returns the artifact to its public name when nothing has taken that name
// meanwhile, and then drops the record. Otherwise the artifact stays in the
// quarantine with its record for the reconcile pass.
void moveBack(int parent, const std::string& name, int root, const std::string& quarantine,
              const std::string& record, bool directory) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return;
  }
  // The name may be taken between the test and the move; the move then
  // refuses rather than overwrite the newcomer.
  if (!moveBackNoReplace(root, quarantine, parent, name, directory)) return;
  ::unlinkat(root, record.c_str(), 0);
}

}  // namespace

std::size_t groupCapacity(const Options& options) {
  const std::size_t wanted = std::max<std::size_t>(options.groupSize, 1);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t open = 0;
  if (!openDescriptors(&open)) return 1;
  const std::size_t budget = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t spare =
      budget > open + kReservedDescriptors ? budget - open - kReservedDescriptors : 0;
  // Each artifact of a group up to a window's size holds a temporary too.
  const std::size_t withTemporaries = spare / (kDescriptorsPerArtifact + 1);
  const std::size_t fits = withTemporaries <= kPrivateWriteWindow
                               ? withTemporaries
                               : (spare - kPrivateWriteWindow) / kDescriptorsPerArtifact;
  return std::clamp<std::size_t>(fits, 1, wanted);
}

RemovalGroup::RemovalGroup(const Options& options, Lock lock) : options_(options), lock_(lock) {}

std::size_t RemovalGroup::add(const Identity& identity, int parent, const std::string& name,
                              Digest digest, HeldInspection* inspected) {
  Member member;
  member.identity = identity;
  member.parent = parent;
  member.name = name;
  member.digest = digest;
  if (inspected != nullptr) member.held = std::move(*inspected);
  members_.push_back(std::move(member));
  return members_.size() - 1;
}

void RemovalGroup::run() {
  if (ran_) return;
  ran_ = true;
  if (admit()) {
    inspect();
    if (mountsClear() && unusedBefore() && openReceiptRoot() && record() && leasesHeld() &&
        move() && flushMoves() && verify() && deleteQuarantined()) {
      dropRecords();
    }
  }
  // Every lease and directory goes with the group's end; so does the lock.
  for (Member& member : members_) member.held = HeldInspection{};
  lockFd_.reset();
  root_.reset();
}

bool RemovalGroup::removed(std::size_t index) const {
  return members_[index].stage == Stage::kDone;
}

const std::string& RemovalGroup::reason(std::size_t index) const {
  return members_[index].reason;
}

std::vector<RemovalGroup::Member*> RemovalGroup::at(Stage stage) {
  std::vector<Member*> found;
  for (Member& member : members_) {
    if (member.stage == stage) found.push_back(&member);
  }
  return found;
}

void RemovalGroup::refuse(Member& member, const std::string& reason) {
  // An opener may be waiting on a broken lease: it goes before anything
  // else.
  if (!member.identity.directory && member.held.file.get() >= 0) {
    releaseLease(member.held.file.get());
  }
  switch (member.stage) {
    case Stage::kRecorded:
      ::unlinkat(root_.get(), member.record.c_str(), 0);
      break;
    case Stage::kMoved:
      moveBack(member.parent, member.name, root_.get(), member.quarantine, member.record,
               member.identity.directory);
      break;
    case Stage::kOpen:
    case Stage::kDeleted:
    case Stage::kDone:
    case Stage::kRefused:
      break;
  }
  member.held = HeldInspection{};
  member.stage = Stage::kRefused;
  member.reason = reason;
}

void RemovalGroup::refuseAll(Stage stage, const char* reason) {
  for (Member* member : at(stage)) refuse(*member, reason);
}

bool RemovalGroup::admit() {
  for (Member* member : at(Stage::kOpen)) {
    const std::string& path = member->identity.path;
    std::string error;
    if (!under(path, options_.tmpRoot)) {
      refuse(*member, kOutside);
    } else if (!reapRecordFits(member->identity, &error)) {
      refuse(*member, error);
    } else if (protectedPath(options_, path)) {
      refuse(*member, kProtected);
    }
  }
  return !at(Stage::kOpen).empty();
}

bool RemovalGroup::handedOverHolds(const Member& member) const {
  const HeldInspection& held = member.held;
  if (member.identity.directory || held.file.get() < 0 || held.lease != LeaseState::kHeld ||
      heldLeaseState(held.file.get()) != LeaseState::kHeld) {
    return false;
  }
  // The lease rules out an open, so any write; not a rename, a new name or
  // a change of owner, which the inspection would see.
  struct stat now {};
  return ::fstatat(member.parent, member.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && sameObject(now, held.status) && sameObject(now, member.identity) &&
         now.st_uid == ::geteuid() && now.st_nlink == 1 && now.st_size == held.status.st_size &&
         sameTime(now.st_mtim, held.status.st_mtim) &&
         static_cast<std::uint64_t>(now.st_size) == member.identity.bytes;
}

bool RemovalGroup::inspect() {
  for (Member* member : at(Stage::kOpen)) {
    releaseBrokenLeases();
    if (handedOverHolds(*member)) {
      member->fresh = member->identity;
      continue;
    }
    // The handed-over descriptor goes first: its open file description
    // would refuse the new lease.
    member->held = HeldInspection{};
    // The artifact is inspected, and later moved, from the one directory.
    if (!inspectHeldAt(member->parent, member->name, member->identity.path, &member->fresh,
                       options_.maxBytes, nullptr, &member->held) ||
        !identityMatches(member->identity, member->fresh, member->digest == Digest::kCompare)) {
      refuse(*member, kIdentityChanged);
      member->mountFirst = true;
    }
  }
  return !at(Stage::kOpen).empty();
}

bool RemovalGroup::mountsClear() {
  // Right before the moves; a mount that ties an artifact down outranks
  // every reason found since the first checks, as it would were it checked
  // first.
  std::vector<Member*> checked;
  std::vector<std::string> paths;
  for (Member& member : members_) {
    if (member.stage != Stage::kOpen && !member.mountFirst) continue;
    checked.push_back(&member);
    paths.push_back(member.identity.path);
  }
  if (checked.empty()) return false;
  std::vector<std::string> reasons;
  mountHoldsAll(options_, options_.tmpRoot, paths, &reasons);
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (reasons[i].empty()) continue;
    if (checked[i]->stage == Stage::kOpen) {
      refuse(*checked[i], reasons[i]);
    } else {
      checked[i]->reason = reasons[i];
    }
  }
  return !at(Stage::kOpen).empty();
}

bool RemovalGroup::unusedBefore() {
  // The descriptor of each fresh inspection is the tool's own; for a regular
  // file it and its write lease stand in for a new open, which would break
  // that lease.
  const std::vector<Member*> open = at(Stage::kOpen);
  std::vector<Subject> subjects;
  for (const Member* member : open) {
    subjects.push_back(
        Subject{&member->identity, HeldLease{member->held.file.get(), member->held.lease}, -1, ""});
  }
  std::vector<std::string> reasons;
  liveReferences(options_, subjects, &reasons);
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (!reasons[i].empty()) refuse(*open[i], reasons[i]);
  }
  return !at(Stage::kOpen).empty();
}

bool RemovalGroup::openReceiptRoot() {
  root_.reset(task_workspace::detail::openRoot(options_.receiptRoot, true, nullptr));
  if (root_.get() >= 0 && lock_ == Lock::kTakeOwn) {
    lockFd_.reset(task_workspace::detail::serialize(root_.get(), nullptr));
  }
  struct stat rootStatus {};
  if (root_.get() < 0 || (lock_ == Lock::kTakeOwn && lockFd_.get() < 0) ||
      ::fstat(root_.get(), &rootStatus) != 0) {
    refuseAll(Stage::kOpen, kQuarantineUnavailable);
    return false;
  }
  for (Member* member : at(Stage::kOpen)) {
    if (static_cast<std::uint64_t>(rootStatus.st_dev) != member->identity.device) {
      refuse(*member, kQuarantineUnavailable);
    }
  }
  return !at(Stage::kOpen).empty();
}

bool RemovalGroup::record() {
  // One open of the random source draws every name of the group.
  std::string sourceError;
  const Fd source = task_workspace::detail::openRandomSource(&sourceError);
  if (source.get() < 0) {
    for (Member* member : at(Stage::kOpen)) refuse(*member, sourceError);
    return false;
  }
  std::vector<Member*> writers;
  std::vector<PrivateWrite> writes;
  std::set<std::string> drawn;
  for (Member* member : at(Stage::kOpen)) {
    releaseBrokenLeases();
    std::string error;
    std::string base;
    if (!task_workspace::detail::randomNameFrom(source.get(), kReapPrefix, &base, &error)) {
      refuse(*member, error);
      continue;
    }
    member->record = base + kReapRecordSuffix;
    member->quarantine = base + kQuarantineSuffix;
    // A name drawn twice in one group would have the second record replace
    // the first, whose artifact would then sit in the quarantine without it.
    struct stat existing {};
    if (::fstatat(root_.get(), member->quarantine.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT || !drawn.insert(base).second) {
      refuse(*member, kCollision);
      continue;
    }
    writers.push_back(member);
    writes.push_back(
        PrivateWrite{member->record, reapRecord(member->fresh, member->quarantine), false, ""});
  }
  // A break noticed while the records are written gives its lease up at
  // once; leasesHeld then refuses that artifact.
  writePrivateBatch(root_.get(), source.get(), &writes, releaseBrokenLeases);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (writes[i].placed) {
      writers[i]->stage = Stage::kRecorded;
    } else {
      refuse(*writers[i], writes[i].error);
    }
  }
  // No artifact leaves its public name before its record is durable.
  if (!at(Stage::kRecorded).empty() && ::fsync(root_.get()) != 0) {
    refuseAll(Stage::kRecorded, kNotPersisted);
  }
  return !at(Stage::kRecorded).empty();
}

bool RemovalGroup::leasesHeld() {
  // An open since the first scan broke the lease: the opener now waits
  // until the lease goes, so it goes at once.
  releaseBrokenLeases();
  for (Member* member : at(Stage::kRecorded)) {
    std::string reason;
    if (!member->identity.directory &&
        leaseBroken(HeldLease{member->held.file.get(), member->held.lease}, &reason)) {
      refuse(*member, reason);
    }
  }
  return !at(Stage::kRecorded).empty();
}

bool RemovalGroup::move() {
  for (Member* member : at(Stage::kRecorded)) {
    releaseBrokenLeases();
    // The collision test ran under the lock, but another writer of the
    // receipt root could still take the name; refuse to replace it where the
    // file system allows.
    const Move result =
        renameNoReplace(member->parent, member->name, root_.get(), member->quarantine);
    const bool moved =
        result == Move::kMoved ||
        (result == Move::kUnsupported && ::renameat(member->parent, member->name.c_str(),
                                                    root_.get(), member->quarantine.c_str()) == 0);
    if (moved) {
      member->stage = Stage::kMoved;
    } else {
      refuse(*member, kNotQuarantined);
    }
  }
  return !at(Stage::kMoved).empty();
}

bool RemovalGroup::flushMoves() {
  // Each directory once, however many artifacts left it and through
  // whichever descriptors.
  struct Flushed {
    struct stat status;
    bool done;
  };
  std::vector<Flushed> flushed;
  for (Member* member : at(Stage::kMoved)) {
    struct stat status {};
    bool done = false;
    if (::fstat(member->parent, &status) == 0) {
      const auto same = std::find_if(flushed.begin(), flushed.end(), [&](const Flushed& known) {
        return sameObject(known.status, status);
      });
      if (same != flushed.end()) {
        done = same->done;
      } else {
        done = ::fsync(member->parent) == 0;
        flushed.push_back(Flushed{status, done});
      }
    }
    if (!done) refuse(*member, kNotRemoved);
  }
  if (!at(Stage::kMoved).empty() && ::fsync(root_.get()) != 0) {
    refuseAll(Stage::kMoved, kNotRemoved);
  }
  return !at(Stage::kMoved).empty();
}

bool RemovalGroup::verify() {
  for (Member* member : at(Stage::kMoved)) {
    releaseBrokenLeases();
    const bool directory = member->identity.directory;
    const struct stat& inspected = member->held.status;
    struct stat status {};
    if (::fstatat(root_.get(), member->quarantine.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameObject(status, member->identity) || !hasType(status, directory)) {
      refuse(*member, kNotRemoved);
      continue;
    }
    // Where no lease could be taken, this is what tells a file rewritten in
    // place after it was hashed. The change time cannot tell: the move itself
    // sets it.
    if (!directory &&
        (status.st_size != inspected.st_size || !sameTime(status.st_mtim, inspected.st_mtim))) {
      refuse(*member, kNotRemoved);
      continue;
    }
    // A second name made after the fresh inspection keeps the content: the
    // deletion would only take one name of it.
    if (!directory && status.st_nlink != 1) refuse(*member, kNotRemoved);
  }
  // Unused now that it has no public name.
  const std::vector<Member*> moved = at(Stage::kMoved);
  std::vector<Subject> subjects;
  for (const Member* member : moved) {
    subjects.push_back(
        Subject{&member->identity, HeldLease{member->held.file.get(), member->held.lease}, -1, ""});
  }
  std::vector<std::string> reasons;
  if (!subjects.empty()) liveReferences(options_, subjects, &reasons);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (!reasons[i].empty()) refuse(*moved[i], kNotRemoved);
  }
  ParentWalks walks;
  for (Member* member : at(Stage::kMoved)) {
    if (!walks.inPlace(member->identity.path, member->parent)) refuse(*member, kNotRemoved);
  }
  return !at(Stage::kMoved).empty();
}

bool RemovalGroup::deleteQuarantined() {
  for (Member* member : at(Stage::kMoved)) {
    releaseBrokenLeases();
    const bool directory = member->identity.directory;
    if (!directory &&
        leaseBroken(HeldLease{member->held.file.get(), member->held.lease}, nullptr)) {
      refuse(*member, kNotRemoved);
      continue;
    }
    // AT_REMOVEDIR leaves a directory that gained an entry in place.
    if (::unlinkat(root_.get(), member->quarantine.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
      refuse(*member, kNotRemoved);
      continue;
    }
    if (!directory) releaseLease(member->held.file.get());
    member->stage = Stage::kDeleted;
  }
  if (at(Stage::kDeleted).empty()) return false;
  if (::fsync(root_.get()) != 0) {
    refuseAll(Stage::kDeleted, kNotDurable);
    return false;
  }
  return true;
}

void RemovalGroup::dropRecords() {
  for (Member* member : at(Stage::kDeleted)) {
    if (::unlinkat(root_.get(), member->record.c_str(), 0) != 0) refuse(*member, kNotDurable);
  }
  if (at(Stage::kDeleted).empty()) return;
  if (::fsync(root_.get()) != 0) return refuseAll(Stage::kDeleted, kNotDurable);
  for (Member* member : at(Stage::kDeleted)) member->stage = Stage::kDone;
}

}  // namespace device_artifact_lifecycle
