#include "lifecycle/tmp_inventory.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "lifecycle/fail.h"
#include "lifecycle/identity.h"
#include "lifecycle/listing.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::uint32_t kMaxListingDepth = 12;
// One listing buffer per directory level on the stack: at most 13 levels of
// 16 KiB, each read returning some 500 short names.
constexpr std::size_t kListingBytes = 16384;

bool dotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

Fd enterListedDirectory(int parent, const char* name, const struct stat& listed,
                        std::string* error) {
  Fd directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (directory.get() < 0 || ::fstat(directory.get(), &opened) != 0) {
    fail(error, "tmp inventory subdirectory unavailable");
    return Fd();
  }
  // The name may have been swapped for another directory after it was
  // listed; entering that one would list what was never recorded here.
  if (!sameObject(opened, listed)) {
    fail(error, "tmp inventory subdirectory changed");
    return Fd();
  }
  return directory;
}

bool scanTree(int fd, const std::string& path, std::uint64_t rootDevice, const Options& options,
              std::vector<Identity>* inventory, std::uint32_t depth, std::string* error) {
  if (depth > kMaxListingDepth) {
    fail(error, "tmp inventory nesting limit");
    return false;
  }
  alignas(8) char buffer[kListingBytes];
  Listing listing(fd, buffer, sizeof buffer);
  // The entry paths share one buffer: the directory's path and a slash,
  // followed by each name in turn.
  std::string entryPath = path + "/";
  const std::size_t prefix = entryPath.size();
  while (const char* name = listing.next()) {
    if (dotEntry(name)) continue;
    // Counted before the entry is looked at, so that no entry past the limit
    // goes unnoticed, not even one that has vanished meanwhile.
    if (inventory->size() >= options.maxEntries) {
      fail(error, "tmp inventory entry limit");
      return false;
    }
    struct stat status {};
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(error, "tmp inventory entry changed");
      return false;
    }
    entryPath.resize(prefix);
    entryPath += name;
    inventory->push_back(fromStat(entryPath, status));
    if (!S_ISDIR(status.st_mode) || static_cast<std::uint64_t>(status.st_dev) != rootDevice) {
      continue;
    }
    const Fd directory = enterListedDirectory(fd, name, status, error);
    if (directory.get() < 0) return false;
    if (!scanTree(directory.get(), entryPath, rootDevice, options, inventory, depth + 1, error)) {
      return false;
    }
  }
  // A listing cut short by a read error would leave entries unreported.
  if (errno != 0) {
    fail(error, "tmp inventory unavailable");
    return false;
  }
  return true;
}

}  // namespace device_artifact_lifecycle
