#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "lifecycle/lifecycle.h"
#include "lifecycle/reasons.h"

// What a receipt writer may use beside lifecycle.h: the receipt record, the
// names it takes in the receipt root, its owner, the artifact it names and
// the writer's answers. Everything else in lifecycle/ is internal.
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

// True when name can be a receipt record's bare name in the receipt root:
// "lease-", six bytes and ".json", none of them a slash (which would lead a
// *at call out of the root).
bool receiptRecordName(const std::string& name);

inline constexpr char kUnknownReceipt[] = "unknown receipt lease";

// Reads the receipt record name from the receipt root as readReceipt does.
// False with kUnknownReceipt when there is no entry of that name (or name is
// not a receipt record name), or "invalid receipt record" when the entry is
// not a record that the reconcile pass accepts.
bool loadReceipt(int root, const std::string& name, Receipt* receipt, std::string* error);

// Draws a free tag in the receipt root, whose descriptor is root: neither
// the creation alias "create-" + tag nor the receipt record name
// "lease-" + tag + ".json" exists there. Stores both names. Only meaningful
// under the root's lock. False with the random source's text, or with
// "receipt name collision" when several draws all hit existing names.
bool drawReceiptNames(int root, std::string* alias, std::string* record, std::string* error);

// Writes receipt's record text durably under name in the receipt root,
// replacing the entry of that name, as the system writes its own private
// records. Only under the root's lock.
bool saveReceipt(int root, const std::string& name, const Receipt& receipt, std::string* error);

// Names the operation owner in *receipt: the current boot identity, pid and
// the start time of process pid, all read under options.procRoot as the
// reconcile pass reads them. False with "operation owner is not running" or
// "boot identity unavailable"; *receipt is then unchanged.
bool nameOwner(const Options& options, int pid, Receipt* receipt, std::string* error);

// True when path is a clean path strictly under the tmp root, the only
// artifacts a receipt may name. Else false with "artifact path must be a
// clean path under the tmp root".
bool managedPath(const Options& options, const std::string& path, std::string* error);

// inspectIdentity of path, with the status that path named just before the
// hash in *before (zeroed when it could not be taken), so that a later
// unchangedSince can tell that the digest is still the file's.
bool inspectArtifact(const std::string& path, std::uint64_t hashLimit, Identity* identity,
                     struct stat* before, std::string* error);

// True when path still names, reached as inspectIdentity reaches it, an
// object of before's device, inode, size and modification time.
bool unchangedSince(const std::string& path, const struct stat& before);

// Opens the directory of the clean absolute path by a descriptor walk from
// "/" that follows no link, and stores the final component in *name.
// Returns the descriptor, owned by the caller, or -1 with errno set.
int openArtifactParent(const std::string& path, std::string* name);

// The identity of the regular file open as fd and named path: its status
// now and the SHA-256 of its content, read from the start, of at most limit
// bytes. False with "artifact unavailable: " and the system's text, or with
// kHashUnavailable.
bool identifyOpenFile(int fd, const std::string& path, std::uint64_t limit, Identity* identity,
                      std::string* error);

// What create, record and phase print: one compact JSON object of "lease"
// (the record's name), the six identity members and "phase", valid UTF-8 as
// inspectionJson's.
std::string leaseJson(const std::string& name, const Receipt& receipt);

// What drop prints: one compact JSON object of "lease" alone.
std::string droppedJson(const std::string& name);

}  // namespace device_artifact_lifecycle
