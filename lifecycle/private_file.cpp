#include "lifecycle/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "lifecycle/paths.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kPrivateMode = 0600;

bool ownedPrivateRegular(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & kPermissionBits) == kPrivateMode;
}

}  // namespace

bool soundPrivateFile(const struct stat& status) {
  return ownedPrivateRegular(status) && status.st_nlink == 1;
}

bool aliasFile(const struct stat& status) {
  return ownedPrivateRegular(status) && (status.st_nlink == 1 || status.st_nlink == 2);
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
