#include "lifecycle/private_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lifecycle/fail.h"
#include "lifecycle/identity_json.h"
#include "lifecycle/io.h"
#include "lifecycle/json.h"
#include "lifecycle/private_file.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/sha256.h"
#include "workspace/fd.h"
#include "workspace/random_name.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::kPrivateFileMode;
using task_workspace::detail::nameFromBytes;
using task_workspace::detail::RandomBytes;
using task_workspace::detail::randomName;

}  // namespace

bool savePrivate(int directory, const std::string& name, const std::string& content,
                 std::string* error) {
  if (!writePrivate(directory, name, content, error)) return false;
  if (::fsync(directory) != 0) {
    fail(error, kNotPersisted);
    return false;
  }
  return true;
}

bool writePrivate(int directory, const std::string& name, const std::string& content,
                  std::string* error) {
  std::string temporary;
  if (!randomName(kWritePrefix, &temporary, error)) return false;
  Fd file(::openat(directory, temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (file.get() < 0) {
    fail(error, kNotPersisted);
    return false;
  }
  if (!writeAll(file.get(), content) || ::fsync(file.get()) != 0 ||
      ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    ::unlinkat(directory, temporary.c_str(), 0);
    fail(error, kNotPersisted);
    return false;
  }
  return true;
}

std::string reapRecord(const Identity& identity, const std::string& quarantineName) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writeIdentity(writer, identity);
  writer.Key("quarantine");
  writeString(writer, quarantineName);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool reapRecordFits(const Identity& identity, std::string* error) {
  Identity recorded = identity;
  recorded.sha256.assign(identity.directory ? 0 : kDigestLength, '0');
  // Every drawn name has the length of this one.
  const std::string quarantine = nameFromBytes(kReapPrefix, RandomBytes{}) + kQuarantineSuffix;
  if (reapRecord(recorded, quarantine).size() > kMaxRecordBytes) {
    fail(error, "artifact path too long for a durable reap record");
    return false;
  }
  return true;
}

}  // namespace device_artifact_lifecycle
