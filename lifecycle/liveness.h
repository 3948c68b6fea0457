#pragma once

#include <string>
#include <vector>

#include "lifecycle/lease.h"
#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// True for a non-empty text of ASCII digits only.
bool numeric(const char* text);

// True when a live process under procRoot refers to the artifact's device
// and inode (executable, working directory, root directory, descriptor or
// mapping), or when that cannot be ruled out; *reason (when given) then says
// which. False leaves *reason unchanged.
//
// Only a process that has gone (ENOENT or ESRCH) is passed over silently.
// Any other failure to follow its "exe", "cwd" or "root" link or one of its
// descriptor entries (root gets EACCES for some processes) answers "live
// process descriptors unavailable": a directory artifact held that way has
// no mapping to give it away.
//
// A process whose main thread has exited while other threads run shows no
// executable, working directory, descriptors or mappings of its own, yet its
// threads still hold them. When a process shows no descriptors (or, for a
// file, no mappings), its stat line is read; if the main thread is a zombie,
// every other thread under "task" is examined as the process would be.
//
// A thread can also have a descriptor table (unshare(CLONE_FILES)) or a
// working and root directory (unshare(CLONE_FS)) of its own while the main
// thread runs. For a directory artifact, every thread whose directories or
// descriptor table can differ from the main thread's (kcmp, where the
// process root is this process's own; otherwise every thread) is examined
// too. For a regular file, once the process tree shows nothing, a write
// lease probe on the file decides (see lease.h): refused is a reference
// ("open file description elsewhere"), granted is none. Where the lease
// says nothing, the tree is read once more, now with the descriptors of
// every thread whose table can differ. The probe opens the file at
// identity.path when that is still the object; the process must ignore
// SIGIO. Thread directories examined count against the bound of 32768
// process directories per scan.
//
// With options.kernelProof, for a regular file, evidence that cannot be read
// and bounds reached (every "... unavailable" and "... limit" answer) no
// longer end the scan: it goes on, and a reference it finds still keeps the
// file with that reference's reason. When it finds none, the lease decides:
// granted is no reference, refused "open file description elsewhere"; where
// no lease can be taken, the first evidence that could not be read keeps
// the file, as without kernelProof. Directories are scanned as without it.
bool liveReference(const Options& options, const Identity& identity, std::string* reason);

// liveReference of an artifact that is the entry name in the open directory:
// the lease probe of a regular file reaches it there, without a walk from
// "/"; identity.path is not used.
bool liveReferenceAt(const Options& options, const Identity& identity, int directory,
                     const std::string& name, std::string* reason);

// A write lease that the caller took with takeWriteLease on its own
// descriptor of a regular file artifact, and the state it was taken in.
struct HeldLease {
  int fd = -1;
  LeaseState taken = LeaseState::kUnavailable;
};

// The same check while the caller holds a descriptor of the artifact with
// the write lease attempt held: the caller's own descriptor is not counted
// as a use, the file is not opened again (an open would break the lease),
// and the lease stands for the probe: still held is no reference, broken
// answers "write lease broken by another open", refused at the start "open
// file description elsewhere", and without a lease the thread descriptors
// are read in the one pass over the tree. options.kernelProof counts as for
// the probe, with the held lease in the probe's place.
bool liveReference(const Options& options, const Identity& identity, const HeldLease& held,
                   std::string* reason);

// True, with "write lease broken by another open" in *reason, when held is
// a lease that was taken and has been broken since.
bool leaseBroken(const HeldLease& held, std::string* reason);

// One artifact of a group check and what the caller holds of it. With
// held.fd -1 the caller holds no descriptor and a regular file's lease is
// probed at the entry name in directory (or at identity->path when directory
// is -1).
struct Subject {
  const Identity* identity = nullptr;
  HeldLease held;
  int directory = -1;
  std::string name;
};

// For every subject, the answer that liveReference (held.fd not -1) or
// liveReferenceAt would give for it alone: (*reasons)[i] is that check's
// reason, or empty when it finds no reference. Every subject's held
// descriptor counts as the caller's own.
//
// Each step of the check is one pass over the process tree for every
// subject that needs it (the first pass, then after the leases one pass for
// the thread tables and re-reads); a pass reads each process's evidence once
// for all of them and leaves a subject once it is settled. The single checks
// above are this check of one subject. Before each process a pass gives up
// every lease of this process whose break is signalled (releaseBrokenLeases),
// so a reader waits for at most one process's examination.
void liveReferences(const Options& options, const std::vector<Subject>& subjects,
                    std::vector<std::string>* reasons);

}  // namespace device_artifact_lifecycle
