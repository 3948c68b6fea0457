/*
 * Composes receipt records as plain strings, puts them on disk with a chosen mode, and lists what
 * a receipt root holds. A record is the identity members followed by the owner fields, so both
 * kinds of hand-made text share one spelling of an identity. Creation failures throw, while an
 * unreadable directory lists as empty.
 */
#include "tests/support/receipt_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/temp_tree.h"

namespace tarnwick_test {
namespace {

// Only quotes and backslashes are escaped, so a\b becomes "a\\b" with its quotes; text must hold
// no control characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The result has no enclosing braces and no trailing comma, so the caller supplies both.
std::string identityMembers(const device_artifact_lifecycle::Identity& identity) {
  return "\"path\":" + quoted(identity.path) + ",\"device\":" + std::to_string(identity.device) +
         ",\"inode\":" + std::to_string(identity.inode) +
         ",\"bytes\":" + std::to_string(identity.bytes) + ",\"sha256\":" + quoted(identity.sha256) +
         ",\"directory\":" + (identity.directory ? "true" : "false");
}

std::string receiptRecord(const device_artifact_lifecycle::Identity& identity, const Owner& owner) {
  return "{\"schema\":1," + identityMembers(identity) + ",\"phase\":" + quoted(owner.phase) +
         ",\"boot\":" + quoted(owner.boot) + ",\"reference\":" + quoted(owner.reference) +
         ",\"pid\":" + std::to_string(owner.pid) + ",\"start\":" + std::to_string(owner.start) +
         ",\"kind\":" + std::to_string(owner.kind) + "}";
}

std::string writeRecord(const std::string& directory, const std::string& name,
                        const std::string& text, mode_t mode) {
  const std::string path = directory + "/" + name;
  // O_EXCL refuses a name that is already there. The file starts as 0600, and fchmod then sets the
  // exact mode, which the umask would otherwise narrow.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // A short write counts as a failure, and the descriptor is closed before the throw.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string currentBoot() {
  // readFile gives an empty string for a file it cannot read, which ends in the throw below.
  std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  if (boot.empty()) throw std::runtime_error("no boot identity");
  return boot;
}

std::vector<std::string> listingOrder(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(directory.c_str());
  // A missing root therefore looks the same as an empty one to rootEntries.
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) names.push_back(entry->d_name);
  ::closedir(stream);
  return names;
}

std::vector<std::string> rootEntries(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& name : listingOrder(root)) {
    if (name != "." && name != ".." && name != ".reclaim.lock") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnwick_test
