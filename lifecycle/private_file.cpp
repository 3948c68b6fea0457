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
  // check below. A regular file reads the same either way. O_NOATIME: a
  // first read would set the access time and dirty the inode of every
  // record a pass reads. Only a file of another owner refuses it, and such
  // a file fails the owner check anyway.
  Fd file(::openat(directory, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOATIME));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !soundPrivateFile(status)) return false;
  return readAll(file.get(), kMaxRecordBytes, content);
}

}  // namespace device_artifact_lifecycle
