/*
 * Gives a receipt writer its names, its stored records, its owner's identity, checks on the
 * artifact and the JSON it prints. No state survives a call: the caller holds the root descriptor,
 * the receipt and the status snapshot, and passes them in. drawReceiptNames creates nothing, so
 * the caller must keep the root locked until it has made the entries. The snapshot that
 * inspectArtifact fills is what unchangedSince later compares against.
 */
#include "lifecycle/receipt_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "lifecycle/identity.h"
#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/paths.h"
#include "lifecycle/private_record.h"
#include "lifecycle/process.h"
#include "lifecycle/receipt_names.h"
#include "lifecycle/receipts.h"
#include "lifecycle/sha256.h"
#include "lifecycle/surrogate_escape.h"
#include "workspace/fail.h"
#include "workspace/fd.h"
#include "workspace/random_name.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::fail;
using task_workspace::detail::Fd;
using task_workspace::detail::kRandomNameBytes;

// Draws before giving up: with 62 to the 6th tags, a second draw that
// collides already points at something other than chance.
constexpr int kDraws = 4;
constexpr char kLease[] = "lease";

// Only ENOENT counts as absent. Another failure, such as EACCES, reads as present, so a draw
// passes over that name and loadReceipt goes on to readReceipt. Links are not followed, so a
// dangling one still occupies its name.
bool absent(int root, const std::string& name) {
  struct stat status {};
  return ::fstatat(root, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The status of the object path names, or false.
bool statusOf(const std::string& path, struct stat* status) {
  std::string name;
  Fd parent(openParent(path, &name));
  return parent.get() >= 0 &&
         ::fstatat(parent.get(), name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

void text(JsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writeString(writer, value);
}

}  // namespace

bool receiptRecordName(const std::string& name) {
  // The record name's middle may hold any byte, a slash too.
  return classifyEntry(name) == EntryKind::kReceiptRecord && name.find('/') == std::string::npos;
}

bool loadReceipt(int root, const std::string& name, Receipt* receipt, std::string* error) {
  // The name test comes first, so a name with a slash never reaches the lookup; the absence test
  // keeps a missing record apart from one that cannot be accepted.
  if (!receiptRecordName(name) || absent(root, name)) return fail(error, kUnknownReceipt);
  if (!readReceipt(root, name, receipt)) return fail(error, "invalid receipt record");
  return true;
}

bool drawReceiptNames(int root, std::string* alias, std::string* record, std::string* error) {
  for (int draw = 0; draw < kDraws; ++draw) {
    std::string name;
    if (!task_workspace::detail::randomName(kAliasPrefix, &name, error)) return false;
    // Both names share one tag, cut from the end of the drawn name: "create-Ab12Cd" gives
    // "lease-Ab12Cd.json".
    std::string recordName = receiptName(name.substr(name.size() - kRandomNameBytes));
    if (absent(root, name) && absent(root, recordName)) {
      *alias = std::move(name);
      *record = std::move(recordName);
      return true;
    }
  }
  return fail(error, "receipt name collision");
}

bool saveReceipt(int root, const std::string& name, const Receipt& receipt, std::string* error) {
  return savePrivate(root, name, receiptJson(receipt), error);
}

bool nameOwner(const Options& options, int pid, Receipt* receipt, std::string* error) {
  // A process id can be reused, so the start time and the boot identity are recorded with it. Both
  // are looked up before the first assignment to *receipt, so a failure cannot leave a mix of two
  // owners.
  std::uint64_t start = 0;
  if (!processStart(options, pid, &start)) return fail(error, "operation owner is not running");
  std::string boot = bootId(options);
  // A receipt without a boot identity could never tell its owner's end.
  if (boot.empty()) return fail(error, kNoBoot);
  receipt->boot = std::move(boot);
  receipt->pid = pid;
  receipt->start = start;
  return true;
}

bool managedPath(const Options& options, const std::string& path, std::string* error) {
  if (under(path, options.tmpRoot)) return true;
  return fail(error, "artifact path must be a clean path under the tmp root");
}

bool inspectArtifact(const std::string& path, std::uint64_t hashLimit, Identity* identity,
                     struct stat* before, std::string* error) {
  // Taken before the hash: any change after it moves the modification time,
  // or the device and inode for a replaced file.
  if (!statusOf(path, before)) *before = {};
  return inspectIdentity(path, identity, hashLimit, error);
}

bool unchangedSince(const std::string& path, const struct stat& before) {
  struct stat now {};
  // Inode zero marks the empty status inspectArtifact leaves when it could not take one, so such a
  // snapshot never counts as unchanged. Nanoseconds are compared too, since a rewrite of equal
  // size within the same second would match on the other fields.
  return before.st_ino != 0 && statusOf(path, &now) && now.st_dev == before.st_dev &&
         now.st_ino == before.st_ino && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

int openArtifactParent(const std::string& path, std::string* name) {
  return openParent(path, name);
}

bool identifyOpenFile(int fd, const std::string& path, std::uint64_t limit, Identity* identity,
                      std::string* error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return task_workspace::detail::systemFail(error, "artifact unavailable");
  }
  // Built aside, so *identity stays as it was if hashing fails. The status comes from fd; path is
  // not opened here.
  Identity taken = fromStat(path, status);
  // Earlier reads may have moved the offset; without the rewind the digest would cover only the
  // rest of the file.
  if (::lseek(fd, 0, SEEK_SET) != 0 || !hashDescriptor(fd, limit, &taken.sha256)) {
    return fail(error, kHashUnavailable);
  }
  *identity = std::move(taken);
  return true;
}

std::string leaseJson(const std::string& name, const Receipt& receipt) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  text(writer, kLease, name);
  writeIdentity(writer, receipt.identity);
  text(writer, "phase", receipt.phase);
  writer.EndObject();
  return surrogateEscape(std::string_view(buffer.GetString(), buffer.GetSize()));
}

std::string droppedJson(const std::string& name) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  text(writer, kLease, name);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace device_artifact_lifecycle
