#pragma once

#include <string>

#include "receipt_cli/arguments.h"

namespace tarnwick_receipt {

// The drop command: removes the valid receipt record LEASE (the one
// positional argument) durably; its artifact stays, owned by no receipt. On
// false *error holds the reason; a missing or invalid record is left as it
// is.
bool dropLease(const Request& request, std::string* error);

}  // namespace tarnwick_receipt
