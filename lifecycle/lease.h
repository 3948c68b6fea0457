#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// A write lease on a regular file (fcntl F_SETLEASE, F_WRLCK). The kernel
// grants it only while no other open file description of the file exists
// anywhere: not in another process or thread, not in flight in a socket
// message, not behind a mapping whose descriptor was closed, not held by a
// loop device, a swap area or a running executable. Once granted, any later
// open of the file by anyone breaks it.
//
// The kernel tells a holder of a break with a signal. takeWriteLease asks
// for a real-time signal that names the descriptor (F_SETSIG); the process
// ignores it and the calling thread keeps it blocked, so that it waits in
// the queue, without a handler, until releaseBrokenLeases takes it. Where
// that queue is full the kernel falls back to SIGIO, whose default action
// ends the process: a program that takes leases ignores SIGIO too, and
// every break still shows in heldLeaseState.
enum class LeaseState {
  kHeld,         // granted, and no open has broken it
  kRefused,      // another open file description exists or appeared
  kUnavailable,  // the lease says nothing: no leases here, or not permitted
};

// Takes a write lease on fd, a regular file this process opened read-only
// and holds nowhere else. kRefused when another holder exists (EAGAIN);
// kUnavailable for any other refusal (EINVAL on a file system without
// leases or with leases switched off, EACCES or EPERM from a security
// module). The lease ends with release() or the close of fd. The first call
// of the process sets up the break signal as described above.
LeaseState takeWriteLease(int fd);

// Gives up at once every lease of this process whose break the kernel has
// signalled since the last call, so that its opener goes ahead without
// waiting for the holder's next step; heldLeaseState then answers
// kRefused for it. Never waits.
void releaseBrokenLeases();

// The state of a lease that takeWriteLease granted on fd: kHeld while no
// open has broken it, kRefused once one has (or the state cannot be read).
LeaseState heldLeaseState(int fd);

// Gives up the lease on fd at once, so that an opener waiting on its break
// goes ahead.
void releaseLease(int fd);

// Opens the regular file at identity.path (reached without following links)
// when it is still the object with identity's device and inode, takes a
// write lease on it and gives it up at once. kRefused when another open file
// description exists, including another process's lease that fails the open
// with EWOULDBLOCK; kUnavailable when the file cannot be reached as that
// object or the lease cannot be taken for another reason.
LeaseState probeWriteLease(const Identity& identity);

// probeWriteLease of the entry name in the open directory, without a walk
// from "/".
LeaseState probeWriteLeaseAt(int directory, const std::string& name, const Identity& identity);

}  // namespace device_artifact_lifecycle
