#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "lifecycle/receipt_writer.h"

namespace tarnwick_receipt {

// The bounds of --lock-wait, in seconds.
constexpr std::uint64_t kDefaultLockWait = 60;
constexpr std::uint64_t kMaxLockWait = 3600;
// The default --mode of a created artifact, and the largest mode accepted.
constexpr mode_t kDefaultMode = 0644;
constexpr mode_t kMaxMode = 0777;

// What one command line asks for.
struct Request {
  std::string command;                         // "create", "record", "phase" or "drop"
  std::vector<std::string> positional;         // PATH; LEASE and PHASE; or LEASE
  device_artifact_lifecycle::Options options;  // receiptRoot and tmpRoot; the rest as tarnwick's
  int owner = 0;                               // --owner; 0 when not given
  mode_t mode = kDefaultMode;                  // --mode
  std::string phase = device_artifact_lifecycle::kPhaseReady;  // --phase
  std::string reference;                                       // --reference
  std::chrono::seconds lockWait{kDefaultLockWait};             // --lock-wait
};

// Reads the command word, then options and positional arguments in any
// order, as tarnwick reads its own command line: every option takes the next
// argument as its value and the last one wins. False for every usage error:
// an unknown command word; an option the command does not take, or one
// without a value; --owner that is not a number from 2 to 2147483647;
// --lock-wait that is not a number from 1 to kMaxLockWait; --mode that is
// not octal digits up to 0777; no --owner for create or record; a count of
// non-empty positional arguments other than the command's (an empty one
// counts as absent).
bool parseRequest(int argc, const char* const* argv, Request* request);

}  // namespace tarnwick_receipt
