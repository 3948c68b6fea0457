#include "lifecycle/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "lifecycle/fail.h"
#include "lifecycle/paths.h"
#include "lifecycle/reasons.h"
#include "lifecycle/sha256.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

bool ownedArtifact(const struct stat& status) {
  const bool regular = S_ISREG(status.st_mode);
  if (!regular && !S_ISDIR(status.st_mode)) return false;
  if (status.st_uid != ::geteuid()) return false;
  return !regular || status.st_nlink == 1;
}

// The inspection of name in the open directory parent, reported as path.
bool inspectAt(int parent, const std::string& name, const std::string& path, Identity* identity,
               std::uint64_t hashLimit, std::string* error, HeldInspection* held) {
  if (identity == nullptr) {
    fail(error, "missing identity destination");
    return false;
  }
  struct stat first {};
  if (parent < 0 || ::fstatat(parent, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(error, "artifact unavailable");
    return false;
  }
  if (!ownedArtifact(first)) {
    fail(error, "artifact is not an owned regular file/directory");
    return false;
  }

  const bool directory = S_ISDIR(first.st_mode);
  // O_NONBLOCK: a FIFO swapped in after the status would otherwise block the
  // open forever; it now opens at once and fails the device and inode test.
  Fd file(::openat(parent, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0)));
  struct stat second {};
  if (file.get() < 0 || ::fstat(file.get(), &second) != 0 || !sameObject(second, first)) {
    fail(error, "artifact changed while opening");
    return false;
  }

  *identity = fromStat(path, second);
  LeaseState lease = LeaseState::kUnavailable;
  if (!directory) {
    // Taken before the first byte is read: a writer that opens the file
    // after this point breaks the lease, and the holder learns of it.
    if (held != nullptr) lease = takeWriteLease(file.get());
    // A size over the limit is refused before any byte is read; the hash
    // itself stops at the limit too, for a file that grows meanwhile.
    if (identity->bytes > hashLimit || !hashDescriptor(file.get(), hashLimit, &identity->sha256)) {
      fail(error, kHashUnavailable);
      return false;
    }
  }

  struct stat third {};
  if (::fstat(file.get(), &third) != 0 || third.st_size != second.st_size ||
      third.st_mtime != second.st_mtime || third.st_ctime != second.st_ctime) {
    fail(error, "artifact changed during hash");
    return false;
  }
  if (held != nullptr) {
    held->file = std::move(file);
    held->lease = lease;
    held->status = third;
  }
  return true;
}

}  // namespace

Identity fromStat(const std::string& path, const struct stat& status) {
  Identity identity;
  identity.path = path;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.bytes = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
  identity.directory = S_ISDIR(status.st_mode);
  return identity;
}

bool inspectIdentity(const std::string& path, Identity* identity, std::uint64_t hashLimit,
                     std::string* error) {
  std::string name;
  const Fd parent(openParent(path, &name));
  return inspectAt(parent.get(), name, path, identity, hashLimit, error, nullptr);
}

bool inspectIdentityAt(int directory, const std::string& name, const std::string& path,
                       Identity* identity, std::uint64_t hashLimit, std::string* error) {
  return inspectAt(directory, name, path, identity, hashLimit, error, nullptr);
}

bool inspectHeldAt(int directory, const std::string& name, const std::string& path,
                   Identity* identity, std::uint64_t hashLimit, std::string* error,
                   HeldInspection* held) {
  return inspectAt(directory, name, path, identity, hashLimit, error, held);
}

bool sameObject(const struct stat& status, const Identity& identity) {
  return static_cast<std::uint64_t>(status.st_dev) == identity.device &&
         static_cast<std::uint64_t>(status.st_ino) == identity.inode;
}

bool sameObject(const struct stat& status, const struct stat& other) {
  return status.st_dev == other.st_dev && status.st_ino == other.st_ino;
}

bool identityMatches(const Identity& expected, const Identity& actual, bool compareDigest) {
  return expected.path == actual.path && expected.device == actual.device &&
         expected.inode == actual.inode && expected.bytes == actual.bytes &&
         expected.directory == actual.directory &&
         (!compareDigest || expected.sha256 == actual.sha256);
}

}  // namespace device_artifact_lifecycle
