#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {

// Appends to *inventory an unhashed identity (fromStat of the link status)
// for every entry below the open directory fd, whose path is path, in
// pre-order: a directory comes before its contents, and its whole subtree
// before its next sibling. Entries of every type and owner are recorded;
// links are never followed, and a directory on a device other than
// rootDevice is recorded but not entered. depth is 0 for the tmp root;
// listing at depth 13 or more fails, and so does an entry met while the
// inventory already holds options.maxEntries elements. fd stays open and
// owned by the caller; its listing is read from where it stands, so it must
// be a freshly opened directory. On false *error holds the reason and
// *inventory keeps what was appended before the failure, which the caller
// discards.
bool scanTree(int fd, const std::string& path, std::uint64_t rootDevice, const Options& options,
              std::vector<Identity>* inventory, std::uint32_t depth, std::string* error);

// Opens the subdirectory name of parent without following links and proves
// it is the object listed, with the device and inode of listed. Returns the
// descriptor, or an empty holder with *error set to "tmp inventory
// subdirectory unavailable" (it cannot be opened as a directory) or "tmp
// inventory subdirectory changed" (it is another object now).
task_workspace::detail::Fd enterListedDirectory(int parent, const char* name,
                                                const struct stat& listed, std::string* error);

}  // namespace device_artifact_lifecycle
