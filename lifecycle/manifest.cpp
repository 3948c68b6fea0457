#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "lifecycle/fail.h"
#include "lifecycle/identity_json.h"
#include "lifecycle/io.h"
#include "lifecycle/json.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/paths.h"
#include "lifecycle/surrogate_escape.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::uint32_t kMaxManifestBytes = 524288;
constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;
// The members of a manifest entry beside the identity's.
constexpr char kEvidence[] = "evidence";
constexpr char kRetired[] = "retired";

// Whoever may rewrite the manifest decides what is deleted, so only a file
// that the effective user alone can change, with no second name elsewhere,
// is trusted.
bool trustedManifest(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & kGroupOrOtherWrite) == 0 &&
         status.st_uid == ::geteuid() && status.st_nlink == 1;
}

bool readManifestText(const std::string& path, std::string* text) {
  std::string name;
  Fd parent(openParent(path, &name));
  if (parent.get() < 0) return false;
  // Opening a device node can have side effects of its own, so anything that
  // is not a regular file is refused before it is opened. The checks that
  // count are made on the descriptor below.
  struct stat named {};
  if (::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode)) {
    return false;
  }
  // O_NONBLOCK: a FIFO swapped in after the status above would otherwise
  // block the open until a writer appears.
  Fd file(::openat(parent.get(), name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !trustedManifest(status)) return false;
  return readAll(file.get(), kMaxManifestBytes, text);
}

bool parseEntry(const rapidjson::Value& value, ManifestEntry* entry) {
  if (!parseIdentity(value, &entry->identity)) return false;
  const rapidjson::Value* evidence = member(value, kEvidence);
  if (evidence == nullptr || !evidence->IsString()) return false;
  const rapidjson::Value* retired = member(value, kRetired);
  if (retired == nullptr || !retired->IsBool()) return false;
  entry->evidence.assign(evidence->GetString(), evidence->GetStringLength());
  entry->retired = retired->IsTrue();
  return true;
}

}  // namespace

bool readManifest(const std::string& path, std::vector<ManifestEntry>* entries, std::uint32_t limit,
                  std::string* error) {
  if (entries == nullptr) {
    fail(error, "missing manifest destination");
    return false;
  }
  std::string text;
  if (!readManifestText(path, &text)) {
    fail(error, "unsafe or unreadable manifest");
    return false;
  }
  rapidjson::Document document;
  if (!parseJson(text, &document) || !document.IsArray() || document.Size() > limit) {
    fail(error, "invalid historical manifest");
    return false;
  }
  std::vector<ManifestEntry> parsed;
  parsed.reserve(document.Size());
  for (const rapidjson::Value& element : document.GetArray()) {
    ManifestEntry entry;
    if (!parseEntry(element, &entry)) {
      fail(error, "incomplete historical manifest entry");
      return false;
    }
    parsed.push_back(std::move(entry));
  }
  entries->swap(parsed);
  return true;
}

std::string inspectionJson(const Identity& identity) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartArray();
  writer.StartObject();
  writeIdentity(writer, identity);
  writer.Key(kEvidence);
  writer.String("");
  writer.Key(kRetired);
  writer.Bool(false);
  writer.EndObject();
  writer.EndArray();
  // A path is bytes, not necessarily UTF-8.
  return surrogateEscape(std::string_view(buffer.GetString(), buffer.GetSize()));
}

}  // namespace device_artifact_lifecycle
