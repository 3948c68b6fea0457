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
using task_workspace::detail::openRandomSource;
using task_workspace::detail::RandomBytes;
using task_workspace::detail::randomNameFrom;

// A temporary of writePrivateBatch, written and not yet in place.
struct Temporary {
  PrivateWrite* write;
  std::string name;
  Fd file;
};

// Creates and writes write's temporary; on false write->error says why and
// nothing is left.
bool writeTemporary(int directory, int randomSource, Temporary* temporary) {
  PrivateWrite& write = *temporary->write;
  if (!randomNameFrom(randomSource, kWritePrefix, &temporary->name, &write.error)) return false;
  temporary->file.reset(::openat(directory, temporary->name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 kPrivateFileMode));
  if (temporary->file.get() >= 0 && writeAll(temporary->file.get(), write.content)) return true;
  if (temporary->file.get() >= 0) ::unlinkat(directory, temporary->name.c_str(), 0);
  fail(&write.error, kNotPersisted);
  return false;
}

// Flushes the window's temporaries, each after the writeback of all of them
// has started, and then renames each one flushed into place. The renames
// come after every flush: a file system may write the directory with each
// flush of a new file (ext4 without a journal does), so that a rename
// between two flushes has the next one write the directory again.
void publishWindow(int directory, std::vector<Temporary>* window,
                   const std::function<void()>& between) {
  for (Temporary& temporary : *window) {
    // Only a hint: the flush below is what makes the record durable.
    ::sync_file_range(temporary.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (Temporary& temporary : *window) {
    between();
    temporary.write->placed = ::fsync(temporary.file.get()) == 0;
  }
  for (Temporary& temporary : *window) {
    between();
    PrivateWrite& write = *temporary.write;
    write.placed = write.placed && ::renameat(directory, temporary.name.c_str(), directory,
                                              write.name.c_str()) == 0;
    if (!write.placed) {
      ::unlinkat(directory, temporary.name.c_str(), 0);
      fail(&write.error, kNotPersisted);
    }
  }
  window->clear();
}

}  // namespace

bool savePrivate(int directory, const std::string& name, const std::string& content,
                 std::string* error) {
  const Fd source = openRandomSource(error);
  if (source.get() < 0) return false;
  std::vector<PrivateWrite> writes{PrivateWrite{name, content, false, {}}};
  writePrivateBatch(directory, source.get(), &writes, [] {});
  if (!writes.front().placed) {
    if (error != nullptr) *error = writes.front().error;
    return false;
  }
  if (::fsync(directory) != 0) {
    fail(error, kNotPersisted);
    return false;
  }
  return true;
}

void writePrivateBatch(int directory, int randomSource, std::vector<PrivateWrite>* writes,
                       const std::function<void()>& between) {
  std::vector<Temporary> window;
  window.reserve(kPrivateWriteWindow);
  for (PrivateWrite& write : *writes) {
    between();
    Temporary temporary{&write, {}, Fd()};
    if (writeTemporary(directory, randomSource, &temporary)) window.push_back(std::move(temporary));
    if (window.size() == kPrivateWriteWindow) publishWindow(directory, &window, between);
  }
  publishWindow(directory, &window, between);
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
