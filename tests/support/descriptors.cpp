/*
 * Counts the numeric entries of /proc/self/fd, the listing's own descriptor included, so only the
 * difference between two counts is meaningful.
 */
#include "tests/support/descriptors.h"

#include <dirent.h>

#include <cctype>

namespace tarnwick_test {

std::size_t openDescriptors() {
  DIR* stream = ::opendir("/proc/self/fd");
  if (stream == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) ++count;
  }
  ::closedir(stream);
  return count;
}

}  // namespace tarnwick_test
