#pragma once

#include <string>

#include "receipt_cli/arguments.h"
#include "receipt_cli/lease.h"

namespace tarnwick_receipt {

// True when phase is one of the five phase texts; else false with "invalid
// receipt phase".
bool knownPhase(const std::string& phase, std::string* error);

// The phase command: rewrites the phase of receipt LEASE (the first
// positional argument) to PHASE (the second), durably, keeping its owner and
// reference. Leaving "writing" takes the artifact's identity afresh, as
// tarnwick inspect takes it, so that size and digest are the final ones; the
// artifact must lie under the tmp root and still be the recorded device and
// inode. It is hashed before the receipt root's lock is taken and found
// unchanged (device, inode, size, modification time) under it. On false
// *error holds the reason and the receipt is unchanged.
bool changePhase(const Request& request, Lease* lease, std::string* error);

}  // namespace tarnwick_receipt
