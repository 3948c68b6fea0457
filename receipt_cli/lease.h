#pragma once

#include <string>

#include "lifecycle/receipt_writer.h"

namespace tarnwick_receipt {

// One receipt record: its name in the receipt root and what it holds.
struct Lease {
  std::string name;
  device_artifact_lifecycle::Receipt receipt;
};

}  // namespace tarnwick_receipt
