#pragma once

#include <string>

#include "receipt_cli/arguments.h"
#include "receipt_cli/lease.h"

namespace tarnwick_receipt {

// The record command: writes a new receipt, in the request's phase, for the
// artifact that already exists at PATH (the one positional argument), with
// its identity as tarnwick inspect takes it. The receipt root (created when
// missing) must be on the artifact's file system. On false *error holds the
// reason and nothing is written.
bool recordArtifact(const Request& request, Lease* lease, std::string* error);

}  // namespace tarnwick_receipt
