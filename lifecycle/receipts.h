#pragma once

#include <string>

#include "lifecycle/receipt_writer.h"

namespace device_artifact_lifecycle {

// The record text of receipt, as a receipt writer stores it: one compact
// JSON object of "schema" 1, the identity members, "phase", "boot",
// "reference", "pid", "start" and "kind", in this order, without a line end.
// readReceipt gives the same values back when they are in its ranges.
std::string receiptJson(const Receipt& receipt);

}  // namespace device_artifact_lifecycle
