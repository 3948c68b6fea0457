#pragma once

#include <dirent.h>

#include <memory>

namespace device_artifact_lifecycle {

// Closes a directory stream held in a std::unique_ptr.
struct CloseDirectoryStream {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// An owned directory stream; closing it closes the descriptor it was opened on.
using DirectoryStream = std::unique_ptr<DIR, CloseDirectoryStream>;

}  // namespace device_artifact_lifecycle
