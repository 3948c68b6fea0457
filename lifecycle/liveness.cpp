#include "lifecycle/liveness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lifecycle/fail.h"
#include "lifecycle/listing.h"
#include "lifecycle/mappings.h"
#include "lifecycle/process.h"
#include "workspace/fd.h"
#include "workspace/retry.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;
using task_workspace::detail::retry;

constexpr std::size_t kMaxProcesses = 32768;
constexpr std::size_t kMaxDescriptors = 8192;
constexpr std::size_t kMaxMappingBytes = 2097152;
// The mapping buffer, kept for the whole scan, starts large enough for most
// processes and doubles up to the bound.
constexpr std::size_t kFirstMappingBuffer = 65536;
constexpr std::size_t kMaxStatLine = 8192;
// Room for about 1300 descriptor entries per read of a directory.
constexpr std::size_t kListingBytes = 32768;

constexpr char kExecutableOrCwd[] = "live process executable or cwd";
constexpr char kDescriptor[] = "live process file descriptor";
constexpr char kMapping[] = "live process file mapping";
constexpr char kInventoryUnavailable[] = "process inventory unavailable";
constexpr char kInventoryLimit[] = "process inventory limit";
constexpr char kDescriptorsUnavailable[] = "live process descriptors unavailable";
constexpr char kDescriptorLimit[] = "descriptor inventory limit";
constexpr char kMappingsUnavailable[] = "live process mappings unavailable";

// Opens directory/name for listing; -1 with errno set on failure.
int openDirectory(int directory, const char* name) {
  return ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// "ID/entry" for an entry of one process or thread directory, relative to
// the directory that lists it. Reaching entries by such names instead of
// through a descriptor of the process directory saves an open and a close
// per process; a process that exits meanwhile answers ENOENT or ESRCH either
// way.
class EntryName {
 public:
  explicit EntryName(const char* id) {
    prefix_ = std::min(std::strlen(id), kMaxId);
    std::memcpy(buffer_, id, prefix_);
    buffer_[prefix_++] = '/';
  }
  const char* operator()(const char* entry) {
    std::strncpy(buffer_ + prefix_, entry, sizeof buffer_ - prefix_ - 1);
    buffer_[sizeof buffer_ - 1] = '\0';
    return buffer_;
  }

 private:
  // Directory entry names are at most 255 bytes; the entries read below are
  // a few bytes.
  static constexpr std::size_t kMaxId = 255;
  char buffer_[kMaxId + 16];
  std::size_t prefix_ = 0;
};

// A process (or thread) that exited while being examined holds nothing.
bool gone(int error) {
  return error == ENOENT || error == ESRCH;
}

enum class Outcome { kClear, kGone, kReferenced };

// What one task directory showed besides a reference.
struct Seen {
  bool descriptors = false;
  bool mappings = false;
};

class Scan {
 public:
  Scan(const Identity& identity, std::string* reason) : identity_(identity), reason_(reason) {}

  bool run(const std::string& procRoot) {
    const Fd root(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return refer(kInventoryUnavailable);
    alignas(8) char buffer[kListingBytes];
    Listing processes(root.get(), buffer, sizeof buffer);
    while (const char* name = processes.next()) {
      if (!numeric(name)) continue;
      if (atProcessLimit()) return true;
      if (process(root.get(), name) == Outcome::kReferenced) return true;
    }
    // A listing cut short by a read error is not a complete inventory.
    if (errno != 0) return refer(kInventoryUnavailable);
    return false;
  }

 private:
  bool refer(const char* text) {
    fail(reason_, text);
    return true;
  }
  Outcome referenced(const char* text) {
    fail(reason_, text);
    return Outcome::kReferenced;
  }
  bool matches(const struct stat& status) const {
    return static_cast<std::uint64_t>(status.st_dev) == identity_.device &&
           static_cast<std::uint64_t>(status.st_ino) == identity_.inode;
  }

  // Every process and thread directory examined counts against one bound.
  bool atProcessLimit() {
    if (tasks_ == kMaxProcesses) return refer(kInventoryLimit);
    ++tasks_;
    return false;
  }

  Outcome process(int root, const char* name) {
    EntryName entry(name);
    Seen seen;
    const Outcome outcome = task(root, entry, true, &seen);
    if (outcome != Outcome::kClear) return outcome;
    // A process whose main thread has exited shows no descriptors and no
    // mappings. Kernel threads and processes that closed every descriptor
    // look alike and pay for reading the stat line; the rest do not.
    if (seen.descriptors && (identity_.directory || seen.mappings)) return Outcome::kClear;
    bool exited = false;
    const Outcome state = mainThreadExited(root, entry, &exited);
    if (state != Outcome::kClear || !exited) return state;
    return threads(root, entry, name);
  }

  // Executable, working directory, descriptors and (when wanted) mappings of
  // one process or thread, whose entries entry names relative to directory.
  Outcome task(int directory, EntryName& entry, bool readMappings, Seen* seen) {
    // An executable is always a regular file and a working directory always
    // a directory, so only the link of the artifact's own type can match.
    const char* const link = identity_.directory ? "cwd" : "exe";
    struct stat status {};
    if (::fstatat(directory, entry(link), &status, 0) != 0) {
      // A link that cannot be followed for any reason but an exit (root
      // gets EACCES for some processes) could hide the artifact.
      if (!gone(errno)) return referenced(kDescriptorsUnavailable);
    } else if (matches(status)) {
      return referenced(kExecutableOrCwd);
    }
    const Outcome descriptors = descriptorEntries(directory, entry, seen);
    if (descriptors != Outcome::kClear || identity_.directory || !readMappings) return descriptors;
    std::size_t size = 0;
    const Outcome read = mappingList(directory, entry, &size);
    if (read != Outcome::kClear) return read;
    seen->mappings = size > 0;
    if (mappingMatches(mappings_.data(), size, identity_)) return referenced(kMapping);
    return Outcome::kClear;
  }

  Outcome descriptorEntries(int directory, EntryName& entry, Seen* seen) {
    const Fd descriptors(openDirectory(directory, entry("fd")));
    if (descriptors.get() < 0) {
      return gone(errno) ? Outcome::kGone : referenced(kDescriptorsUnavailable);
    }
    alignas(8) char buffer[kListingBytes];
    Listing entries(descriptors.get(), buffer, sizeof buffer);
    std::size_t count = 0;
    struct stat status {};
    while (const char* name = entries.next()) {
      if (!numeric(name)) continue;
      if (count == kMaxDescriptors) return referenced(kDescriptorLimit);
      ++count;
      seen->descriptors = true;
      if (::fstatat(descriptors.get(), name, &status, 0) != 0) {
        // Only a descriptor closed meanwhile, or a process gone, is no
        // evidence; EACCES and the like leave the descriptor unread.
        if (gone(errno)) continue;
        return referenced(kDescriptorsUnavailable);
      }
      if (matches(status)) return referenced(kDescriptor);
    }
    if (errno == 0) return Outcome::kClear;
    return gone(errno) ? Outcome::kGone : referenced(kDescriptorsUnavailable);
  }

  // Reads the mapping list into mappings_, with reads as large as the room
  // left in it, and stores its length in *size.
  Outcome mappingList(int directory, EntryName& entry, std::size_t* size) {
    Fd file(::openat(directory, entry("maps"), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return gone(errno) ? Outcome::kGone : referenced(kMappingsUnavailable);
    if (mappings_.empty()) mappings_.resize(kFirstMappingBuffer);
    std::size_t used = 0;
    while (true) {
      if (used == mappings_.size()) {
        if (used > kMaxMappingBytes) return referenced(kMappingsUnavailable);
        // Room for one byte past the bound tells a list of exactly 2 MiB
        // from a longer one.
        mappings_.resize(std::min(2 * used, kMaxMappingBytes + 1));
      }
      char* const into = mappings_.data() + used;
      const std::size_t room = mappings_.size() - used;
      const ssize_t got = retry([&] { return ::read(file.get(), into, room); });
      if (got < 0) return gone(errno) ? Outcome::kGone : referenced(kMappingsUnavailable);
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    *size = used;
    return Outcome::kClear;
  }

  // When the main thread has exited (pthread_exit) while others run, the
  // kernel shows the process as a zombie with no executable, working
  // directory, descriptors or mappings, although its threads still hold them.
  Outcome mainThreadExited(int directory, EntryName& entry, bool* exited) {
    Fd file(::openat(directory, entry("stat"), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return gone(errno) ? Outcome::kGone : referenced(kDescriptorsUnavailable);
    char line[kMaxStatLine + 1];
    std::size_t used = 0;
    while (used < sizeof line) {
      const ssize_t got =
          retry([&] { return ::read(file.get(), line + used, sizeof line - used); });
      if (got < 0) return gone(errno) ? Outcome::kGone : referenced(kDescriptorsUnavailable);
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    if (used > kMaxStatLine) return referenced(kDescriptorsUnavailable);
    std::string_view state;
    if (!statWord(std::string_view(line, used), 1, &state)) {
      return referenced(kDescriptorsUnavailable);
    }
    *exited = state[0] == 'Z' || state[0] == 'X';
    return Outcome::kClear;
  }

  // Examines every other thread of a process whose main thread has exited as
  // if it were the process itself. Threads share one memory map, so the first
  // non-empty mapping list stands for all of them; descriptor tables and
  // working directories can differ per thread.
  Outcome threads(int directory, EntryName& entry, const char* leader) {
    const Fd tasks(openDirectory(directory, entry("task")));
    if (tasks.get() < 0) return gone(errno) ? Outcome::kGone : referenced(kDescriptorsUnavailable);
    alignas(8) char buffer[kListingBytes];
    Listing entries(tasks.get(), buffer, sizeof buffer);
    bool mappingsRead = false;
    while (const char* name = entries.next()) {
      if (!numeric(name) || std::strcmp(name, leader) == 0) continue;
      if (atProcessLimit()) return Outcome::kReferenced;
      EntryName threadEntry(name);
      Seen seen;
      const Outcome outcome = task(tasks.get(), threadEntry, !mappingsRead, &seen);
      if (outcome == Outcome::kReferenced) return outcome;
      mappingsRead = mappingsRead || seen.mappings;
    }
    if (errno == 0) return Outcome::kClear;
    return gone(errno) ? Outcome::kGone : referenced(kDescriptorsUnavailable);
  }

  const Identity& identity_;
  std::string* reason_;
  std::size_t tasks_ = 0;
  std::vector<char> mappings_;
};

}  // namespace

bool numeric(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool liveReference(const Options& options, const Identity& identity, std::string* reason) {
  Scan scan(identity, reason);
  return scan.run(options.procRoot);
}

}  // namespace device_artifact_lifecycle
