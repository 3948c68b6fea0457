#include "lifecycle/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lifecycle/fail.h"
#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"
#include "lifecycle/mount_holds.h"
#include "lifecycle/moves.h"
#include "lifecycle/paths.h"
#include "lifecycle/private_record.h"
#include "lifecycle/receipt_names.h"
#include "workspace/fd.h"
#include "workspace/random_name.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr char kQuarantineUnavailable[] = "quarantine is unavailable or crosses mount boundary";
constexpr char kNotRemoved[] = "artifact changed, remained nonempty, or removal was not durable";

bool hasType(const struct stat& status, bool directory) {
  return directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A liveness scan of the artifact. The descriptor of the fresh inspection is
// the tool's own; for a regular file it and its write lease stand in for a
// new open, which would break that lease.
bool inUse(const Options& options, const Identity& identity, const HeldInspection& held,
           std::string* reason) {
  return liveReference(options, identity, HeldLease{held.file.get(), held.lease}, reason);
}

// True when the parent directory reached from "/" by the artifact's path is
// still the one the removal holds: one moved out of the tmp root meanwhile
// (or replaced) would have the artifact taken from outside it.
bool parentInPlace(const std::string& path, int parent) {
  std::string name;
  const Fd now(openParent(path, &name));
  struct stat held {};
  struct stat found {};
  return now.get() >= 0 && ::fstat(parent, &held) == 0 && ::fstat(now.get(), &found) == 0 &&
         held.st_dev == found.st_dev && held.st_ino == found.st_ino;
}

enum class Deletion { kDone, kNotDone, kNotDurable };

// Deletes the artifact from the quarantine once it has proven to be the
// expected object, unchanged since the fresh inspection, unused now that it
// has no public name, and the move is durable on both sides.
Deletion deleteQuarantined(const Options& options, const Identity& identity,
                           const HeldInspection& held, int parent, int root,
                           const std::string& quarantine, const std::string& record) {
  struct stat status {};
  if (::fstatat(root, quarantine.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameObject(status, identity) || !hasType(status, identity.directory)) {
    return Deletion::kNotDone;
  }
  // Where no lease could be taken, this is what tells a file rewritten in
  // place after it was hashed. The change time cannot tell: the move itself
  // sets it.
  if (!identity.directory &&
      (status.st_size != held.status.st_size || !sameTime(status.st_mtim, held.status.st_mtim))) {
    return Deletion::kNotDone;
  }
  // A second name made after the fresh inspection keeps the content: the
  // deletion would only take one name of it.
  if (!identity.directory && status.st_nlink != 1) return Deletion::kNotDone;
  if (inUse(options, identity, held, nullptr)) return Deletion::kNotDone;
  if (!parentInPlace(identity.path, parent)) return Deletion::kNotDone;
  if (::fsync(parent) != 0 || ::fsync(root) != 0) return Deletion::kNotDone;
  if (!identity.directory && leaseBroken(HeldLease{held.file.get(), held.lease}, nullptr)) {
    return Deletion::kNotDone;
  }
  // AT_REMOVEDIR leaves a directory that gained an entry in place.
  if (::unlinkat(root, quarantine.c_str(), identity.directory ? AT_REMOVEDIR : 0) != 0) {
    return Deletion::kNotDone;
  }
  if (!identity.directory) releaseLease(held.file.get());
  if (::fsync(root) != 0 || ::unlinkat(root, record.c_str(), 0) != 0 || ::fsync(root) != 0) {
    return Deletion::kNotDurable;
  }
  return Deletion::kDone;
}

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

bool protectedPath(const Options& options, const std::string& path) {
  for (const std::string& entry : options.protect) {
    if (entry == path || under(entry, path) || under(path, entry)) return true;
  }
  return false;
}

bool removeExact(const Options& options, const Identity& identity, bool compareDigest,
                 std::string* error, bool lockHeld) {
  std::string name;
  const Fd parent(openParent(identity.path, &name));
  return removeExactAt(options, identity, parent.get(), name, compareDigest, error, lockHeld);
}

bool removeExactAt(const Options& options, const Identity& identity, int parent,
                   const std::string& name, bool compareDigest, std::string* error, bool lockHeld) {
  const std::string& path = identity.path;
  if (!under(path, options.tmpRoot)) {
    fail(error, "outside managed tmp root");
    return false;
  }
  if (!reapRecordFits(identity, error)) return false;
  if (protectedPath(options, path)) {
    fail(error, "current binding or recovery reference");
    return false;
  }
  if (mountHolds(options, options.tmpRoot, path, error)) return false;
  // The artifact is inspected, and later moved, from the one directory.
  Identity fresh;
  HeldInspection held;
  if (!inspectHeldAt(parent, name, path, &fresh, options.maxBytes, nullptr, &held) ||
      !identityMatches(identity, fresh, compareDigest)) {
    fail(error, "file identity changed");
    return false;
  }
  if (inUse(options, identity, held, error)) return false;

  Fd root(task_workspace::detail::openRoot(options.receiptRoot, true, nullptr));
  Fd lock;
  if (root.get() >= 0 && !lockHeld)
    lock.reset(task_workspace::detail::serialize(root.get(), nullptr));
  struct stat rootStatus {};
  if (root.get() < 0 || (!lockHeld && lock.get() < 0) || ::fstat(root.get(), &rootStatus) != 0 ||
      static_cast<std::uint64_t>(rootStatus.st_dev) != identity.device) {
    fail(error, kQuarantineUnavailable);
    return false;
  }

  std::string base;
  if (!task_workspace::detail::randomName(kReapPrefix, &base, error)) return false;
  const std::string record = base + kReapRecordSuffix;
  const std::string quarantine = base + kQuarantineSuffix;
  struct stat existing {};
  if (::fstatat(root.get(), quarantine.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    fail(error, "quarantine collision");
    return false;
  }
  if (!savePrivate(root.get(), record, reapRecord(fresh, quarantine), error)) return false;

  // An open since the first scan broke the lease: the opener now waits
  // until the lease goes, so it goes at once.
  if (!identity.directory && leaseBroken(HeldLease{held.file.get(), held.lease}, error)) {
    releaseLease(held.file.get());
    ::unlinkat(root.get(), record.c_str(), 0);
    return false;
  }
  // The collision test above ran under the lock, but another writer of the
  // receipt root could still take the name; refuse to replace it where the
  // file system allows.
  const Move move = renameNoReplace(parent, name, root.get(), quarantine);
  const bool moved = move == Move::kMoved ||
                     (move == Move::kUnsupported &&
                      ::renameat(parent, name.c_str(), root.get(), quarantine.c_str()) == 0);
  if (!moved) {
    ::unlinkat(root.get(), record.c_str(), 0);
    fail(error, "cannot quarantine exact artifact");
    return false;
  }

  switch (deleteQuarantined(options, identity, held, parent, root.get(), quarantine, record)) {
    case Deletion::kDone:
      return true;
    case Deletion::kNotDurable:
      fail(error, "artifact removal durability failed");
      return false;
    case Deletion::kNotDone:
      break;
  }
  // An opener may be waiting on the broken lease: let it go before anything
  // else.
  if (!identity.directory) releaseLease(held.file.get());
  moveBack(parent, name, root.get(), quarantine, record, identity.directory);
  fail(error, kNotRemoved);
  return false;
}

}  // namespace device_artifact_lifecycle
