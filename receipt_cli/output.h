#pragma once

#include <string>

#include "receipt_cli/lease.h"

namespace tarnwick_receipt {

// What create, record and phase print: one compact JSON object of "lease"
// (the record's name), the six identity members and "phase".
std::string leaseJson(const Lease& lease);

// What drop prints: one compact JSON object of "lease" alone.
std::string droppedJson(const std::string& name);

}  // namespace tarnwick_receipt
