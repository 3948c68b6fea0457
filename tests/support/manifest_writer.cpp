/*
 * Builds manifest entries from what is on disk and turns them into JSON text. The identity members
 * come from the tool's own writer, and evidence and retired are added to the same object. Nothing
 * here writes the manifest to a file.
 */
#include "tests/support/manifest_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "lifecycle/identity.h"
#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/sha256.h"
#include "workspace/fd.h"

namespace tarnwick_test {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::ManifestEntry;

const char kForeignDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string manifestJson(const std::vector<ManifestEntry>& entries) {
  rapidjson::StringBuffer buffer;
  device_artifact_lifecycle::JsonWriter writer(buffer);
  writer.StartArray();
  for (const ManifestEntry& entry : entries) {
    writer.StartObject();
    device_artifact_lifecycle::writeIdentity(writer, entry.identity);
    writer.Key("evidence");
    device_artifact_lifecycle::writeString(writer, entry.evidence);
    writer.Key("retired");
    writer.Bool(entry.retired);
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

ManifestEntry retiredEntry(const std::string& path, const std::string& evidence) {
  struct stat status {};
  // lstat describes a link itself rather than its target, so a dangling link also gets an entry.
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path);
  ManifestEntry entry;
  entry.identity = device_artifact_lifecycle::fromStat(path, status);
  entry.evidence = evidence;
  entry.retired = true;
  if (S_ISREG(status.st_mode)) {
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the lstat.
    const task_workspace::detail::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The size comes from the earlier lstat, and a failed open or hash throws instead of giving an
    // entry without a digest.
    if (file.get() < 0 || !device_artifact_lifecycle::hashDescriptor(file.get(), status.st_size,
                                                                     &entry.identity.sha256)) {
      throw std::runtime_error("cannot hash " + path);
    }
  } else if (!S_ISDIR(status.st_mode)) {
    // A directory skips both branches and keeps the digest field as fromStat left it.
    entry.identity.sha256 = kForeignDigest;
  }
  return entry;
}

}  // namespace tarnwick_test
