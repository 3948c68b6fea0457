#pragma once

#include <sys/stat.h>

#include <string>

#include "lifecycle/lease.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/receipt_writer.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {

// An unhashed identity of path from a status record: bytes is st_size for a
// regular file and 0 otherwise; directory is set for a directory.
Identity fromStat(const std::string& path, const struct stat& status);

// What an inspection keeps for a removal: the descriptor it inspected
// through, the write lease attempt on a regular file (taken before the first
// byte was read, so that any open after that breaks it), and the status
// after hashing. For a directory the lease is kUnavailable; its descriptor
// pins the inode, so that no directory made after its removal can get its
// number.
struct HeldInspection {
  task_workspace::detail::Fd file;
  LeaseState lease = LeaseState::kUnavailable;
  struct stat status {};
};

// inspectIdentity of the entry name in the open directory, reported as path
// (identity->path), without a walk from "/"; a directory of -1 fails with
// "artifact unavailable".
bool inspectIdentityAt(int directory, const std::string& name, const std::string& path,
                       Identity* identity, std::uint64_t hashLimit, std::string* error);

// inspectIdentityAt that hands over what it held in *held (see above). The
// lease stays taken until the caller releases it or *held goes.
bool inspectHeldAt(int directory, const std::string& name, const std::string& path,
                   Identity* identity, std::uint64_t hashLimit, std::string* error,
                   HeldInspection* held);

// sameObject(status, identity) is declared in receipt_writer.h, which the
// receipt writer may use.

// True when both status records describe one object: equal device and inode.
bool sameObject(const struct stat& status, const struct stat& other);

// True when both identities name the same artifact: equal path, device,
// inode, bytes and directory flag, and with compareDigest also equal digests.
bool identityMatches(const Identity& expected, const Identity& actual, bool compareDigest);

}  // namespace device_artifact_lifecycle
