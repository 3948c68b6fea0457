#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/fail.h"

namespace task_workspace::detail {

inline constexpr char kMountTable[] = "/proc/self/mountinfo";
inline constexpr std::size_t kMaxMountRecords = 16384;
inline constexpr std::size_t kMountTableBuffer = 65536;
// The mount point is the fifth field: it starts behind the fourth space.
inline constexpr int kSpacesBeforeMountPoint = 4;
inline constexpr std::size_t kOctalEscapeDigits = 3;

// Undoes the kernel's escaping in the mount table: a backslash followed by
// three octal digits stands for the byte of that value (low 8 bits). Any
// other character, including a backslash without three octal digits behind
// it, is kept as it is.
inline std::string decodeMountPath(const std::string& field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  const auto digit = [](char c) { return static_cast<unsigned>(c - '0'); };
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + kOctalEscapeDigits < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      const unsigned value =
          digit(field[i + 1]) * 64u + digit(field[i + 2]) * 8u + digit(field[i + 3]);
      decoded += static_cast<char>(value & 0xffu);
      i += kOctalEscapeDigits;
    } else {
      decoded += field[i];
    }
  }
  return decoded;
}

// The fields of one mount table line, as the kernel writes them (escaped):
// the device of the mounted file system (the
// third field, "major:minor"), the path inside that file system that the
// mount shows (the fourth, its root), and the mount point (the fifth).
struct MountFields {
  std::string_view device;
  std::string_view root;
  std::string_view point;
  // The rest of the line behind the mount point: the mount options, the
  // optional fields, "-", the file system type, the source and the super
  // block options.
  std::string_view rest;
};

// Reads a mount table in the form of "/proc/self/mountinfo" from table to
// its end and hands the fields of every line, in order, to handle (a
// callable taking MountFields). False for more than 16384 lines, a line with
// fewer than five spaces, a read error or a table without lines; handle may
// then already have seen some lines. The stream stays open.
template <typename Handle>
bool readMountTable(std::FILE* table, std::string* error, Handle&& handle) {
  struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } line;
  std::size_t records = 0;
  bool stopped = false;
  ssize_t length = 0;
  while ((length = ::getline(&line.data, &line.capacity, table)) >= 0) {
    if (records == kMaxMountRecords) {
      fail(error, "too many mount boundaries");
      stopped = true;
      break;
    }
    const std::string_view text(line.data, static_cast<std::size_t>(length));
    std::size_t spaces[kSpacesBeforeMountPoint + 1];
    std::size_t end = text.find(' ');
    for (int i = 0; i <= kSpacesBeforeMountPoint && end != std::string_view::npos; ++i) {
      spaces[i] = end;
      end = i < kSpacesBeforeMountPoint ? text.find(' ', end + 1) : end;
    }
    if (end == std::string_view::npos) {
      fail(error, "invalid mount boundary record");
      stopped = true;
      break;
    }
    // The field behind the space of index i (from 0) up to the next one.
    const auto behind = [&](int i) {
      return text.substr(spaces[i] + 1, spaces[i + 1] - spaces[i] - 1);
    };
    handle(MountFields{behind(1), behind(2), behind(3), text.substr(spaces[4] + 1)});
    ++records;
  }
  if (stopped) {
    if (std::ferror(table) != 0) systemFail(error, "read mount boundaries");
    return false;
  }
  bool result = true;
  if (std::ferror(table) != 0) result = systemFail(error, "read mount boundaries");
  if (records == 0) result = fail(error, "mount boundaries are unavailable");
  return result;
}

// Reads a mount table as readMountTable does and appends the decoded mount
// point of every line to *points, in order, without clearing it first; on
// false *points may already hold some records.
inline bool readMountPoints(std::FILE* table, std::vector<std::string>* points,
                            std::string* error) {
  return readMountTable(table, error, [points](const MountFields& fields) {
    points->push_back(decodeMountPath(std::string(fields.point)));
  });
}

// Closes a stdio stream held in a std::unique_ptr.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// Appends the mount points of the calling process, decoded, to *points, in
// the order of "/proc/self/mountinfo"; see readMountPoints for the failures.
inline bool mountPoints(std::vector<std::string>* points, std::string* error) {
  // A table of a few hundred lines in one or two reads instead of one per
  // kilobyte; without the buffer the stream keeps its own. Declared first,
  // the buffer outlives the stream.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kMountTableBuffer]);
  const std::unique_ptr<std::FILE, StreamCloser> table(std::fopen(kMountTable, "re"));
  if (!table) return systemFail(error, "read mount boundaries");
  if (buffer) std::setvbuf(table.get(), buffer.get(), _IOFBF, kMountTableBuffer);
  return readMountPoints(table.get(), points, error);
}

}  // namespace task_workspace::detail
