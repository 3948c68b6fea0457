#pragma once

#include <string>

#include "receipt_cli/arguments.h"
#include "receipt_cli/lease.h"

namespace tarnwick_receipt {

// The create command: makes the new regular file PATH (the request's one
// positional argument) under the tmp root with the bytes of standard input,
// owned by the running user with the request's mode, and its receipt in
// phase "ready". The file is born as a creation alias in the receipt root,
// receipted in phase "writing" and linked to PATH under the root's lock;
// the content is streamed without the lock; then, under the lock again, the
// receipt is rewritten in phase "ready" with the full identity and the alias
// removed. A crash at any point leaves no file at PATH without a receipt
// naming it, and only entries that the reconcile pass settles. On false
// *error holds the reason and whatever the command made is removed again
// (or, when the lock cannot be had, left for the reconcile pass). A pending
// SIGINT or SIGTERM, which the caller keeps blocked, fails the command with
// "interrupted" until the receipt says "ready".
bool createArtifact(const Request& request, Lease* lease, std::string* error);

}  // namespace tarnwick_receipt
