// The durable floor of removing retired files: for every regular file of
// TMPDIR, only the flushes, renames and unlinks that a crash-safe removal
// through a record and a quarantine needs, and nothing else (no
// verification, no liveness scan, no lock).
//
//   durable_floor TMPDIR RECEIPTDIR
//
// Per file: write a record and flush it; rename it into place and flush
// the receipt directory; rename the file into the receipt directory and
// flush both directories; unlink the file and flush; unlink the record and
// flush. Six flushes, two renames, two unlinks.
//
//   durable_floor --retire RECEIPTDIR
//
// What retiring the receipts of a reconcile pass costs at least: unlinks
// every regular file of RECEIPTDIR whose name does not start with "." (the
// lock), then flushes the directory once.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kRecord[] =
    "{\"path\":\"/data/local/tmp/session/artifact-0000.apk\",\"device\":64800,"
    "\"inode\":1312,\"bytes\":4096,\"sha256\":"
    "\"902a48b1cdc0566ce332c532f080b9a7a217f68af50dfad8c247c93286190b76\","
    "\"directory\":false,\"quarantine\":\"reap-000000.file\"}";

bool removeOne(int parent, int root, const std::string& name, std::size_t index) {
  const std::string tag = "reap-" + std::to_string(index);
  const std::string temporary = "write-" + std::to_string(index);
  const std::string record = tag + ".json";
  const std::string quarantine = tag + ".file";
  const int fd = ::openat(root, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, kRecord, sizeof kRecord - 1) == static_cast<ssize_t>(sizeof kRecord - 1);
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return written && flushed && ::renameat(root, temporary.c_str(), root, record.c_str()) == 0 &&
         ::fsync(root) == 0 && ::renameat(parent, name.c_str(), root, quarantine.c_str()) == 0 &&
         ::fsync(parent) == 0 && ::fsync(root) == 0 &&
         ::unlinkat(root, quarantine.c_str(), 0) == 0 && ::fsync(root) == 0 &&
         ::unlinkat(root, record.c_str(), 0) == 0 && ::fsync(root) == 0;
}

// The names of the regular files of directory; false when it cannot be
// listed.
bool regularFiles(int directory, std::vector<std::string>* names) {
  DIR* listing = ::fdopendir(::dup(directory));
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type == DT_REG) names->emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return true;
}

int retire(const char* receipts) {
  const int root = ::open(receipts, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  if (root < 0 || !regularFiles(root, &names)) return 1;
  for (const std::string& name : names) {
    if (name[0] == '.') continue;  // the lock
    if (::unlinkat(root, name.c_str(), 0) != 0) {
      std::perror(name.c_str());
      return 1;
    }
  }
  return ::fsync(root) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--retire") return retire(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: durable_floor TMPDIR RECEIPTDIR\n"
                 "       durable_floor --retire RECEIPTDIR\n");
    return 64;
  }
  const int parent = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int root = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  if (parent < 0 || root < 0 || !regularFiles(parent, &names)) return 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!removeOne(parent, root, names[i], i)) {
      std::perror(names[i].c_str());
      return 1;
    }
  }
  return 0;
}
