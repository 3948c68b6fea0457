#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace device_artifact_lifecycle {

// The most artifacts a pass settles together unless told otherwise.
inline constexpr std::size_t kDefaultGroupSize = 256;

// The run configuration, built once from the command line.
struct Options {
  std::string receiptRoot = "/data/.kelvora-artifacts";
  std::string tmpRoot = "/data/local/tmp";
  std::string procRoot = "/proc";
  std::uint32_t maxEntries = 256;
  std::uint64_t maxBytes = 268435456;
  std::vector<std::string> protect;
  // Lets the write lease of a regular file decide where the process scan
  // could only say that evidence was unreadable or a bound was reached
  // (see liveness.h).
  bool kernelProof = false;
  // The most artifacts a pass settles together, with one liveness scan and
  // one flush per step for all of them; 1 settles them one at a time. Fewer
  // where the descriptor limit requires it.
  std::size_t groupSize = kDefaultGroupSize;
};

// The exact identity of one artifact: where it is, which object it is, how
// large it is and what it holds. sha256 is 64 lowercase hexadecimal digits,
// or empty for a directory and for an identity that was not hashed.
struct Identity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool directory = false;
};

// One row of a cleanup report.
struct Item {
  Identity identity;
  std::string disposition;
  std::string reason;
};

// The result of one cleanup pass. Rows and counters change only together,
// through the pass's own add; complete only ever goes from true to false.
struct Report {
  std::vector<Item> items;
  std::size_t deleted = 0;
  std::size_t activeRequired = 0;
  std::size_t recoveryPending = 0;
  std::size_t unknown = 0;
  std::uint64_t deletedBytes = 0;
  std::uint64_t activeBytes = 0;
  std::uint64_t recoveryBytes = 0;
  std::uint64_t unknownBytes = 0;
  bool complete = true;
};

// One row of a historical manifest.
struct ManifestEntry {
  Identity identity;
  std::string evidence;
  bool retired = false;
};

// Takes the identity of the regular file or directory at path: reached
// without following links, owned by the effective user (a regular file with
// exactly one link), and for a regular file hashed with SHA-256 up to
// hashLimit bytes. On failure stores one of the fixed messages in *error and
// returns false; *identity is then unset.
bool inspectIdentity(const std::string& path, Identity* identity, std::uint64_t hashLimit,
                     std::string* error);

// Reads the historical manifest at path into *entries (at most limit
// entries). On failure *entries is left as it was.
bool readManifest(const std::string& path, std::vector<ManifestEntry>* entries, std::uint32_t limit,
                  std::string* error);

// The inspect output, which readManifest reads back: a one-entry manifest
// array holding the identity with empty evidence, not retired. Like every
// output it is valid UTF-8: a byte of the path that is not part of a valid
// UTF-8 sequence is written as "\udc" and its two lowercase hexadecimal
// digits.
std::string inspectionJson(const Identity& identity);

// Settles the manifest entries against the tmp root, removing verified
// retired artifacts only when remove is set, and records every decision in
// *report. A pending SIGINT or SIGTERM (see workspace/stop_signals.h) stops
// the pass between artifacts with "interrupted". On false the rows already
// added stay and complete is false.
bool reconcileHistorical(const Options& options, const std::vector<ManifestEntry>& entries,
                         bool remove, Report* report, std::string* error);

// Settles every entry of the receipt root under its lock and records every
// decision in *report. Stops as reconcileHistorical does, and on false
// complete is false as there.
bool reconcileOwnedArtifacts(const Options& options, Report* report, std::string* error);

// The report as one compact JSON object, without a trailing newline. It is
// always valid UTF-8: a byte of a path or text that is not part of a valid
// UTF-8 sequence is written as "\udc" and its two lowercase hexadecimal
// digits.
std::string reportJson(const Report& report);

// Writes reportJson's text and one newline to the descriptor of stream (after
// flushing what the stream holds), escaped and written piece by piece as it is
// formed, continuing short writes. False when a write fails; errno then tells
// why (EIO when a write stored nothing without saying why).
bool printReport(const Report& report, std::FILE* stream);

}  // namespace device_artifact_lifecycle
