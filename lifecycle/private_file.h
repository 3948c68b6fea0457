#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace device_artifact_lifecycle {

// The largest receipt or reap record that is read; a longer one is invalid.
// A removal whose reap record would be longer is refused (reapRecordFits).
constexpr std::uint32_t kMaxRecordBytes = 16384;

// True for a regular file owned by the effective user, with permission bits
// (set-id and sticky bits included) exactly 0600 and exactly one link: the
// workspace's private file check, as the lock file must pass it too.
bool soundPrivateFile(const struct stat& status);

// The creation alias check: as soundPrivateFile, but one or two links.
bool aliasFile(const struct stat& status);

// Reads the record name relative to directory whole into *content: opened
// read-only without following a link, it must be a sound private file of at
// most kMaxRecordBytes. False on any failure (missing, a link, a FIFO or
// other non-regular file, wrong owner, mode or link count, a read error,
// oversize); *content is then not to be used. Nothing is ever changed.
bool readPrivateRecord(int directory, const std::string& name, std::string* content);

}  // namespace device_artifact_lifecycle
