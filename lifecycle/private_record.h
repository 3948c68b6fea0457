#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {

// Writes content durably under name in the private directory: an exclusive
// "write-" temporary (mode 0600), written in full and flushed, renamed into
// place, then the directory flushed. An existing entry under name is
// replaced. On false no temporary is left.
bool savePrivate(int directory, const std::string& name, const std::string& content,
                 std::string* error);

// Writes all of content to fd, repeating partial and interrupted writes.
// False on a failed write or one that writes nothing.
bool writeAll(int fd, const std::string& content);

// The compact reap record: the identity keys and "quarantine".
std::string reapRecord(const Identity& identity, const std::string& quarantineName);

}  // namespace device_artifact_lifecycle
