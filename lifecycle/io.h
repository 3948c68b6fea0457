#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace device_artifact_lifecycle {

// Reads fd from its current offset into buffer until end of file or until
// size bytes are in, continuing short and interrupted reads, and stores the
// count in *used. False on a read error (errno that read's); *used then
// counts what came before it.
bool readUpTo(int fd, char* buffer, std::size_t size, std::size_t* used);

// Reads fd from its current offset to end of file into *content. False on a
// read error (errno that read's) or when the content is longer than limit
// bytes (errno EFBIG); *content is then not to be used.
bool readAll(int fd, std::uint32_t limit, std::string* content);

// Reads the file at path (final link not followed) whole into *content as
// readAll does. False when the open fails (errno as the open left it) or
// readAll fails.
bool readText(const std::string& path, std::uint32_t limit, std::string* content);

// Writes all of content to fd, repeating partial and interrupted writes.
// False on a failed write (errno that write's) or one that writes nothing
// (errno EIO).
bool writeAll(int fd, std::string_view content);

}  // namespace device_artifact_lifecycle
