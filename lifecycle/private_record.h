#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// The error text of a record that could not be made durable.
inline constexpr char kNotPersisted[] = "cannot persist private artifact record";

// Writes content durably under name in the private directory: an exclusive
// "write-" temporary (mode 0600), written in full and flushed, renamed into
// place, then the directory flushed. An existing entry under name is
// replaced. On false no temporary is left; after a failed flush of the
// directory the record stays under name.
bool savePrivate(int directory, const std::string& name, const std::string& content,
                 std::string* error);

// One record of writePrivateBatch: what to write under which name, and,
// after it, whether it is in place or why not.
struct PrivateWrite {
  std::string name;
  std::string content;
  bool placed = false;
  std::string error;
};

// The most temporaries writePrivateBatch holds open at once.
inline constexpr std::size_t kPrivateWriteWindow = 64;

// savePrivate of every record of writes without the flush of the
// directory, for a caller that flushes it once for all of them: none of
// them is durable before that flush. The temporary names are drawn from the
// open random source; the temporaries of up to kPrivateWriteWindow records
// are written and their writeback started together, then each one is
// flushed, and then each one flushed is renamed into place. Each record
// succeeds or fails alone, with savePrivate's error, and no temporary of a
// failed one is left. between runs before each temporary is created, before
// each is flushed and before each is renamed.
void writePrivateBatch(int directory, int randomSource, std::vector<PrivateWrite>* writes,
                       const std::function<void()>& between);

// The compact reap record: the identity keys and "quarantine", the name of
// its quarantine entry (see receipt_names.h).
std::string reapRecord(const Identity& identity, const std::string& quarantineName);

// True when the reap record that a removal of identity writes is no longer
// than the reader of reap records takes (kMaxRecordBytes), so that a removal
// cut short can always be finished. The record holds the digest taken just
// before it is written, which a regular file always has and a directory
// never; everything else is identity's, so the length is exact for any
// artifact that still matches identity. On false stores "artifact path too
// long for a durable reap record".
bool reapRecordFits(const Identity& identity, std::string* error);

}  // namespace device_artifact_lifecycle
