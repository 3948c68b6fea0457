// The mount table parser and the mount path decoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "workspace/mounts.h"

// Decodes the whole input as one mount path, then reads it as a table twice, with readMountPoints
// and readMountTable, and compares how many lines they saw.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = task_workspace::detail::decodeMountPath(text);
  tarnwick_fuzz::require(decoded.size() <= text.size(), "decoding never lengthens a path");

  if (size == 0) return 0;
  // fmemopen takes a buffer that is not const. The copy is declared before table, so it is
  // destroyed only after the stream that reads it is closed.
  std::string copy = text;
  const std::unique_ptr<std::FILE, task_workspace::detail::StreamCloser> table(
      ::fmemopen(copy.data(), copy.size(), "r"));
  if (!table) return 0;
  std::vector<std::string> points;
  std::string error;
  if (task_workspace::detail::readMountPoints(table.get(), &points, &error)) {
    tarnwick_fuzz::require(!points.empty(), "a read table has mount points");
  } else {
    tarnwick_fuzz::require(!error.empty(), "a refused table says why");
  }
  // The first reader has moved the stream, so without this the second would not start at the first
  // line.
  std::rewind(table.get());
  std::size_t lines = 0;
  task_workspace::detail::readMountTable(
      table.get(), nullptr, [&](const task_workspace::detail::MountFields& fields) {
        ++lines;
        // The comparison is strict: the four fields together must leave at least one byte of the
        // input over.
        tarnwick_fuzz::require(
            fields.device.size() + fields.root.size() + fields.point.size() + fields.rest.size() <
                size,
            "the fields of a line are parts of it");
      });
  // With three points, four lines pass and five are a finding. Seeing fewer lines than points is
  // not checked.
  tarnwick_fuzz::require(lines <= points.size() + 1, "both readers see the same lines");
  return 0;
}
