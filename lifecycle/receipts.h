#pragma once

#include <cstdint>
#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// The five phases of a receipt's operation, as its record names them.
inline constexpr char kPhaseWriting[] = "writing";
inline constexpr char kPhaseReady[] = "ready";
inline constexpr char kPhasePackageManagerActive[] = "pm_active";
inline constexpr char kPhasePackageManagerFinished[] = "pm_finished";
inline constexpr char kPhaseRecovery[] = "recovery";

// One parsed receipt record: the artifact the receipt writer created and the
// state of the operation that owns it. Held by value, one per record.
struct Receipt {
  Identity identity;
  std::string phase;        // "writing", "ready", "pm_active", "pm_finished" or "recovery"
  std::string boot;         // boot identity of the owner's boot; may be empty
  std::string reference;    // explicit recovery reference; empty for none
  std::int32_t pid = 0;     // the operation owner, 2 or greater
  std::uint64_t start = 0;  // the owner's start time, as processStart reports it
  std::uint32_t kind = 0;   // 0 to 3; 3 is treated like phase "recovery"
};

// Reads and validates the receipt record name, a bare entry name taken
// relative to root, the receipt root's descriptor. The record must pass
// readPrivateRecord (a sound private file of at most kMaxRecordBytes) and
// its text, up to its first NUL byte, must be one strict JSON object holding
// the identity members at its top level beside "schema" 1, "phase" (one of
// the five phase texts), "boot", "reference", "pid" (2 to 2147483647),
// "start" (unsigned 64-bit) and "kind" (0 to 3). Numbers have no fraction or
// exponent, strings end at their first NUL, the first of duplicate members
// counts and other members are ignored. Returns true with *receipt filled;
// after false *receipt is not to be used. There is no error text: every
// cause means the same, an unrecognized entry. The record is only read.
bool readReceipt(int root, const std::string& name, Receipt* receipt);

// True for one of the five phase texts, compared exactly.
bool receiptPhase(const std::string& phase);

// The record text of receipt, as a receipt writer stores it: one compact
// JSON object of "schema" 1, the identity members, "phase", "boot",
// "reference", "pid", "start" and "kind", in this order, without a line end.
// readReceipt gives the same values back when they are in its ranges.
std::string receiptJson(const Receipt& receipt);

}  // namespace device_artifact_lifecycle
