/*
 * Gives the fuzz targets a scratch directory, files inside it and a check that aborts when a
 * property fails. The directory and its descriptor are made on first use and kept in function
 * statics, so a target needs no setup call. A failure to prepare them also aborts.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick_fuzz {
namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // A nonzero result would end the nftw walk, so one entry that cannot be removed does not keep
  // the others.
  return 0;
}

void removeScratch() {
  ::nftw(scratchDirectory().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& scratchDirectory() {
  static const std::string path = [] {
    // A tmpfs where there is one: the reconcile rule flushes the directory.
    char pattern[] = "/dev/shm/tarnwick-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why pattern is a writable array.
    if (::mkdtemp(pattern) == nullptr) std::abort();
    std::atexit(removeScratch);
    return std::string(pattern);
  }();
  return path;
}

int scratchDescriptor() {
  static const int fd =
      ::open(scratchDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

std::string writeScratch(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const int directory = scratchDescriptor();
  ::unlinkat(directory, name.c_str(), 0);
  // O_EXCL makes a name that outlived the unlink an error, so data never lands in an old file.
  const int fd =
      ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t result = ::write(fd, data + written, size - written);
    // A write of 0 bytes aborts as well, since the loop would make no progress.
    if (result <= 0) std::abort();
    written += static_cast<std::size_t>(result);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return scratchDirectory() + "/" + name;
}

void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property does not hold: %s\n", property);
  std::abort();
}

}  // namespace tarnwick_fuzz
