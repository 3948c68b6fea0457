#pragma once

#include <cstddef>

namespace device_artifact_lifecycle {

// The names in one open directory, read from the kernel in large batches
// into a buffer that the caller provides: listing a directory allocates
// nothing, and a small one costs one read for its entries and one that finds
// the end. The directory descriptor stays the caller's.
class Listing {
 public:
  // buffer must be aligned to 8 bytes and hold at least one entry.
  Listing(int directory, char* buffer, std::size_t size)
      : directory_(directory), buffer_(buffer), size_(size) {}

  // The next name ("." and ".." included), or null at the end (errno 0) or
  // on a read error (errno set).
  const char* next();

 private:
  int directory_;
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::size_t at_ = 0;
};

}  // namespace device_artifact_lifecycle
