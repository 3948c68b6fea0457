#pragma once

#include <string>

#include "workspace/root.h"

namespace device_artifact_lifecycle {

// Every name an entry of the receipt root can have. The lock file is the
// workspace root's own: kLockName, ".reclaim.lock".
using task_workspace::detail::kLockName;

// Random-name prefixes of the entries this system makes in the receipt root
// for itself (randomName adds the "-" and a six-character tag): creation
// aliases and record-write temporaries.
inline constexpr char kAliasPrefix[] = "create";
inline constexpr char kWritePrefix[] = "write";

// A removal's pair of names: a random name drawn with kReapPrefix, then
// kReapRecordSuffix for its reap record and kQuarantineSuffix for the
// quarantine entry, which the reap record holds. The suffixes have one
// length, so either name gives the other.
inline constexpr char kReapPrefix[] = "reap";
inline constexpr char kReapRecordSuffix[] = ".json";
inline constexpr char kQuarantineSuffix[] = ".file";
static_assert(sizeof kReapRecordSuffix == sizeof kQuarantineSuffix,
              "paired names differ only in suffix");

// A receipt record, written by the receipt writer: kReceiptPrefix, a
// six-character tag and kReceiptSuffix.
inline constexpr char kReceiptPrefix[] = "lease-";
inline constexpr char kReceiptSuffix[] = ".json";

// What an entry of the receipt root is, judged by its name alone.
enum class EntryKind {
  kNotInventoried,      // ".", ".." and the lock file ".reclaim.lock"
  kCreationAlias,       // "create-" + tag
  kRecordWriteResidue,  // "write-" + tag: an unfinished durable record write
  kQuarantineEntry,     // "reap-" + tag + ".file": an artifact moved aside
  kReapRecord,          // "reap-" + tag + ".json": the record of one quarantine entry
  kReceiptRecord,       // "lease-" + any six bytes + ".json"
  kUnrecognized,        // any other name
};

// True when name is exactly prefix, a six-character tag of ASCII letters and
// digits, and suffix (which may be empty). Byte-exact and case-sensitive.
bool privateScratchName(const std::string& name, const std::string& prefix,
                        const std::string& suffix);

// The kind of the first matching name form, in the order of EntryKind. A
// receipt record name is only "lease-", six bytes of any value and ".json";
// every other tagged kind needs a tag of letters and digits.
EntryKind classifyEntry(const std::string& name);

// The receipt record name of a six-character tag: "lease-", the tag and
// ".json".
std::string receiptName(const std::string& tag);

}  // namespace device_artifact_lifecycle
