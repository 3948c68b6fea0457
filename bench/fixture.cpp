// Builds the trees that the removal and reconcile benchmarks work on.
//
//   bench_fixture files   DIR N   DIR/tmp with N files of 4 KiB (distinct
//                                 contents), DIR/manifest.json retiring
//                                 every one of them (as many as 512 KiB
//                                 of manifest hold), and an empty private
//                                 DIR/receipts
//   bench_fixture orphans DIR N   the same, and in DIR/receipts a receipt
//                                 record in phase "ready" for each file,
//                                 owned by a process that never ran
//   bench_fixture manifest DIR    DIR/manifest.json for the files already
//                                 in DIR/tmp
//
// DIR must be an absolute path; DIR/tmp and DIR/receipts are emptied first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/lifecycle.h"

namespace {

using device_artifact_lifecycle::Identity;

constexpr std::size_t kFileBytes = 4096;
// Above every possible pid_max: no process ever has it.
constexpr long kNoSuchPid = 2147483647;
// The largest manifest the tool accepts.
constexpr std::size_t kManifestBytes = 524288;

bool writeFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::fchmod(fd, mode) == 0 && ::close(fd) == 0 && written;
}

void emptyDirectory(const std::string& path, mode_t mode) {
  if (DIR* listing = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.' || entry->d_name[1] > '.') {
        ::unlink((path + "/" + entry->d_name).c_str());
      }
    }
    ::closedir(listing);
  }
  ::mkdir(path.c_str(), mode);
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> sortedFiles(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_type == DT_REG) names.push_back(directory + "/" + entry->d_name);
    }
    ::closedir(listing);
  }
  return names;
}

bool makeFiles(const std::string& dir, long count) {
  ::mkdir(dir.c_str(), 0755);
  emptyDirectory(dir + "/tmp", 0755);
  emptyDirectory(dir + "/receipts", 0700);
  for (long i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/artifact-%05ld.apk", i);
    std::string content(kFileBytes, 'a');
    content.replace(0, std::to_string(i).size(), std::to_string(i));
    if (!writeFile(dir + name, content, 0644)) return false;
  }
  return true;
}

bool identities(const std::string& dir, std::vector<Identity>* result) {
  for (const std::string& path : sortedFiles(dir + "/tmp")) {
    Identity identity;
    std::string error;
    if (!device_artifact_lifecycle::inspectIdentity(path, &identity, kFileBytes, &error)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    result->push_back(identity);
  }
  return true;
}

// The manifest names the files in path order, as many as fit in the
// largest manifest the tool reads; a tree larger than that keeps the rest
// unnamed, and the count named is printed.
bool writeManifest(const std::string& dir) {
  std::vector<Identity> all;
  if (!identities(dir, &all)) return false;
  std::string manifest = "[";
  std::size_t named = 0;
  for (const Identity& identity : all) {
    rapidjson::StringBuffer buffer;
    device_artifact_lifecycle::JsonWriter writer(buffer);
    writer.StartObject();
    device_artifact_lifecycle::writeIdentity(writer, identity);
    writer.Key("evidence");
    writer.String("benchmark session finished");
    writer.Key("retired");
    writer.Bool(true);
    writer.EndObject();
    // One byte for the separator and one for the closing bracket.
    if (manifest.size() + buffer.GetSize() + 2 > kManifestBytes) break;
    if (named++ > 0) manifest += ',';
    manifest.append(buffer.GetString(), buffer.GetSize());
  }
  manifest += ']';
  if (named < all.size()) std::printf("manifest names %zu of %zu files\n", named, all.size());
  return writeFile(dir + "/manifest.json", manifest, 0600);
}

std::string bootId() {
  char text[64] = {};
  FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  if (file == nullptr || std::fgets(text, sizeof text, file) == nullptr) std::exit(1);
  std::fclose(file);
  std::string boot = text;
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  return boot;
}

// "lease-" and six base-36 digits of index, and ".json".
std::string leaseName(long index) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag(6, '0');
  for (int at = 5; at >= 0; --at, index /= 36)
    tag[static_cast<std::size_t>(at)] = kDigits[index % 36];
  return "lease-" + tag + ".json";
}

bool writeOrphans(const std::string& dir) {
  std::vector<Identity> all;
  if (!identities(dir, &all)) return false;
  const std::string boot = bootId();
  long index = 0;
  for (const Identity& identity : all) {
    rapidjson::StringBuffer buffer;
    device_artifact_lifecycle::JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("schema");
    writer.Uint(1);
    device_artifact_lifecycle::writeIdentity(writer, identity);
    writer.Key("phase");
    writer.String("ready");
    writer.Key("boot");
    writer.String(boot.c_str());
    writer.Key("reference");
    writer.String("");
    writer.Key("pid");
    writer.Int64(kNoSuchPid);
    writer.Key("start");
    writer.Uint64(1);
    writer.Key("kind");
    writer.Uint(0);
    writer.EndObject();
    if (!writeFile(dir + "/receipts/" + leaseName(index++), buffer.GetString(), 0600)) return false;
  }
  return true;
}

}  // namespace

// Writes back what the fixture wrote, so that the first flush of the
// measured command does not pay for it.
int flushed(const std::string& dir, bool built) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::syncfs(fd) == 0;
  if (fd >= 0) ::close(fd);
  return built && synced ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const std::string dir = argc > 2 ? argv[2] : "";
  const long count = argc > 3 ? std::atol(argv[3]) : 0;
  if (mode == "files" && argc == 4)
    return flushed(dir, makeFiles(dir, count) && writeManifest(dir));
  if (mode == "orphans" && argc == 4) {
    return flushed(dir, makeFiles(dir, count) && writeManifest(dir) && writeOrphans(dir));
  }
  if (mode == "manifest" && argc == 3) return flushed(dir, writeManifest(dir));
  std::fprintf(stderr, "usage: bench_fixture files|orphans DIR N | manifest DIR\n");
  return 64;
}
