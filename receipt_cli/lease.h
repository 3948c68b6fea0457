#pragma once

#include <string>

#include "lifecycle/receipts.h"

namespace tarnwick_receipt {

constexpr char kUnknownLease[] = "unknown receipt lease";

// One receipt record: its name in the receipt root and what it holds.
struct Lease {
  std::string name;
  device_artifact_lifecycle::Receipt receipt;
};

// Draws a free tag in the receipt root, whose descriptor is root: neither
// the creation alias "create-" + tag nor the receipt record name
// "lease-" + tag + ".json" exists there. Stores both names. Only meaningful
// under the root's lock. False with the random source's text, or with
// "receipt name collision" when several draws all hit existing names.
bool drawLease(int root, std::string* alias, std::string* lease, std::string* error);

// True when name can be a receipt record's bare name in the receipt root.
bool leaseName(const std::string& name);

// Reads the receipt record name from the receipt root. False with kUnknownLease when there is no
// entry of that name (or name is not a receipt record name), or "invalid receipt record" when the
// entry is not a record that the reconcile pass accepts.
bool loadLease(int root, const std::string& name, device_artifact_lifecycle::Receipt* receipt,
               std::string* error);

// Writes receipt durably under name in the receipt root, replacing the entry
// of that name, as the system writes its own private records. Only under the
// root's lock.
bool saveLease(int root, const Lease& lease, std::string* error);

}  // namespace tarnwick_receipt
