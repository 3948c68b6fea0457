#include "lifecycle/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "lifecycle/io.h"
#include "workspace/fd.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::privateFile;

}  // namespace

bool soundPrivateFile(const struct stat& status) {
  return privateFile(status, 1);
}

bool aliasFile(const struct stat& status) {
  return privateFile(status, 2);
}

bool readPrivateRecord(int directory, const std::string& name, std::string* content) {
  // O_NONBLOCK: a FIFO under a record name would otherwise block the open
  // until a writer appears; this way it opens at once and fails the type
  // check below. A regular file reads the same either way.
  Fd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !soundPrivateFile(status)) return false;
  return readAll(file.get(), kMaxRecordBytes, content);
}

}  // namespace device_artifact_lifecycle
