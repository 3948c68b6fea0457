#include "lifecycle/process_scan.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lifecycle/io.h"
#include "lifecycle/lease.h"
#include "lifecycle/listing.h"
#include "lifecycle/liveness.h"
#include "lifecycle/mappings.h"
#include "lifecycle/process.h"
#include "lifecycle/reasons.h"
#include "lifecycle/scan_members.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::size_t kMaxDescriptors = 8192;
constexpr std::size_t kMaxMappingBytes = 2097152;
// The mapping buffer, kept for the whole pass, starts large enough for most
// processes and doubles up to the bound.
constexpr std::size_t kFirstMappingBuffer = 65536;
constexpr std::size_t kMaxStatLine = 8192;
// Room for about 1300 descriptor entries per read of a directory.
constexpr std::size_t kListingBytes = 32768;
// The "task" directory of a process counts two links besides one per thread.
constexpr nlink_t kSingleThreadLinks = 3;
// Up to this many regular files, a mapping list is searched once per file
// for the digits of its inode, which passes over other lines faster than
// reading every line; beyond it every line is read once for all of them.
constexpr std::size_t kSearchesPerMappingList = 8;

constexpr char kExecutableOrCwd[] = "live process executable or cwd";
constexpr char kDescriptor[] = "live process file descriptor";
constexpr char kMapping[] = "live process file mapping";
constexpr char kDescriptorsUnavailable[] = "live process descriptors unavailable";
constexpr char kDescriptorLimit[] = "descriptor inventory limit";
constexpr char kMappingsUnavailable[] = "live process mappings unavailable";
constexpr char kStateUnavailable[] = "live process state unavailable";
constexpr char kThreadsUnavailable[] = "live process threads unavailable";
constexpr char kThreadDescriptorsUnavailable[] = "live thread descriptors unavailable";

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

// What one task directory showed besides a reference.
struct Seen {
  bool descriptors = false;
  bool mappings = false;
};

// Whether a thread shares one kind of context with its process's main
// thread.
enum class Sharing { kShared, kGone, kUnknown };

class ProcessScan {
 public:
  ProcessScan(const std::vector<int>& ownDescriptors, const std::vector<ScanTarget*>& targets)
      : own_(ownDescriptors), members_(targets) {
    std::sort(own_.begin(), own_.end());
  }

  void run(const std::string& procRoot) {
    Cohort all = members_.open();
    if (all.empty()) return;
    const Fd root(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return gap(all, kInventoryUnavailable);
    learnSelf(root.get());
    alignas(8) char buffer[kListingBytes];
    Listing processes(root.get(), buffer, sizeof buffer);
    while (const char* name = processes.next()) {
      if (!numeric(name)) continue;
      all = members_.open();
      if (all.empty()) return;
      // A reader waiting on the caller's lease of an artifact goes ahead
      // after one process, not after the whole pass; the caller finds the
      // lease broken when it next asks.
      releaseBrokenLeases();
      process(root.get(), name, &all);
    }
    // A listing cut short by a read error is not a complete inventory.
    if (errno != 0) gap(members_.open(), kInventoryUnavailable);
  }

 private:
  // Learns this process's own entry in the process root, when the root shows
  // this process's PID namespace: only then do the names under it identify
  // processes and threads for kcmp, and only then are own descriptors known
  // by their process.
  void learnSelf(int root) {
    char target[32];
    const ssize_t length = ::readlinkat(root, "self", target, sizeof target - 1);
    if (length <= 0) return;
    target[length] = '\0';
    if (numeric(target) && std::strtol(target, nullptr, 10) == ::getpid()) self_ = target;
  }

  void process(int root, const char* name, Cohort* all) {
    EntryName entry(name);
    const bool own = !self_.empty() && self_ == name;
    count(all);
    Cohort only;
    Cohort rest;
    for (Member* member : *all) {
      (member->target->tables == ThreadTables::kOnly ? only : rest).push_back(member);
    }
    if (!only.empty()) separateThreads(root, entry, name, own, &only);
    if (rest.empty()) return;
    Seen seen;
    task(root, entry, true, own, kDescriptorsUnavailable, &seen, &rest);
    // A process whose main thread has exited shows no descriptors and no
    // mappings. Kernel threads and processes that closed every descriptor
    // look alike and pay for reading the stat line; the rest do not.
    Cohort state;
    Cohort later;
    for (Member* member : rest) {
      const bool unseen = !seen.descriptors || (!member->directory && !seen.mappings);
      (unseen ? state : later).push_back(member);
    }
    if (!state.empty()) {
      bool exited = false;
      mainThreadExited(root, entry, &exited, &state);
      if (exited) {
        threads(root, entry, name, own, &state);
      } else {
        later.insert(later.end(), state.begin(), state.end());
      }
    }
    later.erase(std::remove_if(later.begin(), later.end(),
                               [](const Member* member) {
                                 return !member->directory &&
                                        member->target->tables == ThreadTables::kSkip;
                               }),
                later.end());
    if (!later.empty()) separateThreads(root, entry, name, own, &later);
  }

  // Executable or working and root directory, descriptors and (when wanted)
  // mappings of one process or thread, whose entries entry names relative to
  // directory.
  void task(int directory, EntryName& entry, bool readMappings, bool own,
            const char* descriptorsUnavailable, Seen* seen, Cohort* cohort) {
    // An executable is always a regular file and a working or root directory
    // always a directory, so only the links of the artifact's own type can
    // match.
    Cohort files;
    Cohort directories;
    for (Member* member : *cohort) (member->directory ? directories : files).push_back(member);
    if (!files.empty()) link(directory, entry, "exe", &files);
    if (!directories.empty()) directoryLinks(directory, entry, &directories);
    prune(cohort);
    if (cohort->empty()) return;
    descriptorEntries(directory, entry, own, descriptorsUnavailable, seen, cohort);
    if (!readMappings) return;
    files.clear();
    for (Member* member : *cohort) {
      if (!member->directory) files.push_back(member);
    }
    if (files.empty()) return;
    std::size_t size = 0;
    if (mappingList(directory, entry, &size, &files)) {
      seen->mappings = size > 0;
      mappingMatches(size, &files);
    } else {
      // The process has gone: the files (every one left) are done with it.
      cohort->erase(std::remove_if(cohort->begin(), cohort->end(),
                                   [](const Member* member) { return !member->directory; }),
                    cohort->end());
    }
    prune(cohort);
  }

  void directoryLinks(int directory, EntryName& entry, Cohort* cohort) {
    link(directory, entry, "cwd", cohort);
    if (!cohort->empty()) link(directory, entry, "root", cohort);
  }

  void link(int directory, EntryName& entry, const char* name, Cohort* cohort) {
    struct stat status {};
    if (::fstatat(directory, entry(name), &status, 0) != 0) {
      // A link that cannot be followed for any reason but an exit (root
      // gets EACCES for some processes) could hide the artifact.
      if (!gone(errno)) gap(cohort, kDescriptorsUnavailable);
      return;
    }
    members_.mark(*cohort);
    members_.match(static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino), kExecutableOrCwd, cohort);
  }

  bool ownDescriptor(const char* name) const {
    return std::binary_search(own_.begin(), own_.end(),
                              static_cast<int>(std::strtol(name, nullptr, 10)));
  }

  void descriptorEntries(int directory, EntryName& entry, bool own, const char* unavailable,
                         Seen* seen, Cohort* cohort) {
    const Fd descriptors(openDirectory(directory, entry("fd")));
    if (descriptors.get() < 0) {
      if (gone(errno)) return cohort->clear();
      return gap(cohort, unavailable);
    }
    members_.mark(*cohort);
    alignas(8) char buffer[kListingBytes];
    Listing entries(descriptors.get(), buffer, sizeof buffer);
    std::size_t count = 0;
    struct stat status {};
    while (const char* name = entries.next()) {
      if (!numeric(name)) continue;
      if (count == kMaxDescriptors) return gap(cohort, kDescriptorLimit);
      ++count;
      seen->descriptors = true;
      if (own && ownDescriptor(name)) continue;
      if (::fstatat(descriptors.get(), name, &status, 0) != 0) {
        // Only a descriptor closed meanwhile, or a process gone, is no
        // evidence; EACCES and the like leave the descriptor unread.
        if (gone(errno)) continue;
        gap(cohort, unavailable);
      } else {
        members_.match(static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino), kDescriptor, cohort);
      }
      if (cohort->empty()) return;
    }
    if (errno == 0) return;
    if (gone(errno)) return cohort->clear();
    gap(cohort, unavailable);
  }

  // A mapping list that cannot be read: false when the process has gone,
  // else a gap for the files.
  bool mappingsUnavailable(Cohort* files) {
    if (gone(errno)) return false;
    gap(files, kMappingsUnavailable);
    return true;
  }

  // Reads the mapping list into mappings_, with reads as large as the room
  // left in it, and stores its length in *size (0 when it cannot be read).
  // False when the process has gone.
  bool mappingList(int directory, EntryName& entry, std::size_t* size, Cohort* files) {
    Fd file(::openat(directory, entry("maps"), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return mappingsUnavailable(files);
    if (mappings_.empty()) mappings_.resize(kFirstMappingBuffer);
    std::size_t used = 0;
    while (true) {
      if (used == mappings_.size()) {
        if (used > kMaxMappingBytes) {
          gap(files, kMappingsUnavailable);
          return true;
        }
        // Room for one byte past the bound tells a list of exactly 2 MiB
        // from a longer one.
        mappings_.resize(std::min(2 * used, kMaxMappingBytes + 1));
      }
      const std::size_t room = mappings_.size() - used;
      std::size_t got = 0;
      if (!readUpTo(file.get(), mappings_.data() + used, room, &got)) {
        return mappingsUnavailable(files);
      }
      used += got;
      if (got < room) break;
    }
    *size = used;
    return true;
  }

  // The regular files of cohort that the mapping list in mappings_ names.
  void mappingMatches(std::size_t size, Cohort* files) {
    if (size == 0 || files->empty()) return;
    if (files->size() <= kSearchesPerMappingList) {
      for (Member* member : *files) {
        if (device_artifact_lifecycle::mappingMatches(mappings_.data(), size,
                                                      *member->target->identity)) {
          referenced(member, kMapping);
        }
      }
      return prune(files);
    }
    members_.mark(*files);
    findMapping(
        mappings_.data(), size, [this](std::uint64_t inode) { return members_.anyInode(inode); },
        [&](std::uint64_t device, std::uint64_t inode) {
          members_.match(device, inode, kMapping, files);
          return files->empty();
        });
  }

  // When the main thread has exited (pthread_exit) while others run, the
  // kernel shows the process as a zombie with no executable, working
  // directory, descriptors or mappings, although its threads still hold them.
  void mainThreadExited(int directory, EntryName& entry, bool* exited, Cohort* cohort) {
    Fd file(::openat(directory, entry("stat"), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return gone(errno) ? cohort->clear() : gap(cohort, kStateUnavailable);
    char line[kMaxStatLine + 1];
    std::size_t used = 0;
    if (!readUpTo(file.get(), line, sizeof line, &used)) {
      return gone(errno) ? cohort->clear() : gap(cohort, kStateUnavailable);
    }
    if (used > kMaxStatLine) return gap(cohort, kStateUnavailable);
    std::string_view state;
    if (!statWord(std::string_view(line, used), 1, &state)) return gap(cohort, kStateUnavailable);
    *exited = state[0] == 'Z' || state[0] == 'X';
  }

  // Examines every other thread of a process whose main thread has exited as
  // if it were the process itself. Threads share one memory map, so the first
  // non-empty mapping list stands for all of them; descriptor tables and
  // working directories can differ per thread.
  void threads(int directory, EntryName& entry, const char* leader, bool own, Cohort* cohort) {
    const Fd tasks(openDirectory(directory, entry("task")));
    if (tasks.get() < 0) {
      if (!gone(errno)) gap(cohort, kThreadsUnavailable);
      return;
    }
    alignas(8) char buffer[kListingBytes];
    Listing entries(tasks.get(), buffer, sizeof buffer);
    bool mappingsRead = false;
    while (const char* name = entries.next()) {
      if (!numeric(name) || std::strcmp(name, leader) == 0) continue;
      count(cohort);
      if (cohort->empty()) return;
      EntryName threadEntry(name);
      Seen seen;
      // A thread that has gone leaves the others to be examined.
      Cohort thread = *cohort;
      task(tasks.get(), threadEntry, !mappingsRead, own, kThreadDescriptorsUnavailable, &seen,
           &thread);
      prune(cohort);
      mappingsRead = mappingsRead || seen.mappings;
    }
    if (errno != 0 && !gone(errno)) gap(cohort, kThreadsUnavailable);
  }

  // Examines the threads of a running process that may hold what its main
  // thread does not: after unshare(CLONE_FS) a thread has working and root
  // directories of its own, after unshare(CLONE_FILES) a descriptor table of
  // its own. Threads that provably share both with the main thread are
  // passed over for a member; a single-threaded process costs one status
  // call.
  void separateThreads(int directory, EntryName& entry, const char* leader, bool own,
                       Cohort* cohort) {
    struct stat status {};
    if (::fstatat(directory, entry("task"), &status, 0) != 0) {
      if (!gone(errno)) gap(cohort, kThreadsUnavailable);
      return;
    }
    if (status.st_nlink == kSingleThreadLinks) return;
    const Fd tasks(openDirectory(directory, entry("task")));
    if (tasks.get() < 0) {
      if (!gone(errno)) gap(cohort, kThreadsUnavailable);
      return;
    }
    const bool anyDirectory = std::any_of(cohort->begin(), cohort->end(),
                                          [](const Member* member) { return member->directory; });
    alignas(8) char buffer[kListingBytes];
    Listing entries(tasks.get(), buffer, sizeof buffer);
    Cohort links;
    Cohort tables;
    while (const char* name = entries.next()) {
      if (!numeric(name) || std::strcmp(name, leader) == 0) continue;
      const Sharing ownDirectories =
          anyDirectory ? sharing(leader, name, KCMP_FS) : Sharing::kShared;
      // A directory has no lease, so its descriptors in threads are read
      // as they are for a file without one.
      const Sharing table = sharing(leader, name, KCMP_FILES);
      if (table == Sharing::kGone) continue;
      Cohort examined;
      for (Member* member : *cohort) {
        const Sharing directories = member->directory ? ownDirectories : Sharing::kShared;
        if (directories == Sharing::kGone) continue;
        if (directories == Sharing::kShared && table == Sharing::kShared) continue;
        examined.push_back(member);
      }
      count(&examined);
      EntryName threadEntry(name);
      links.clear();
      tables.clear();
      for (Member* member : examined) {
        if (member->directory && ownDirectories == Sharing::kUnknown) links.push_back(member);
        if (table == Sharing::kUnknown) tables.push_back(member);
      }
      if (!links.empty()) directoryLinks(tasks.get(), threadEntry, &links);
      prune(&tables);
      if (!tables.empty()) {
        Seen seen;
        descriptorEntries(tasks.get(), threadEntry, own, kThreadDescriptorsUnavailable, &seen,
                          &tables);
      }
      prune(cohort);
      if (cohort->empty()) return;
    }
    if (errno != 0 && !gone(errno)) gap(cohort, kThreadsUnavailable);
  }

  // Whether thread shares one kind of context (KCMP_FS or KCMP_FILES) with
  // the main thread leader. Without kcmp, or over a process root that does
  // not show this process's own namespace, the answer is kUnknown and the
  // thread is read.
  Sharing sharing(const char* leader, const char* thread, int kind) const {
    if (self_.empty()) return Sharing::kUnknown;
    const long answer = ::syscall(SYS_kcmp, std::strtol(leader, nullptr, 10),
                                  std::strtol(thread, nullptr, 10), kind, 0, 0);
    if (answer == 0) return Sharing::kShared;
    if (answer < 0 && errno == ESRCH) return Sharing::kGone;
    return Sharing::kUnknown;
  }

  std::vector<int> own_;
  Members members_;
  std::string self_;
  std::vector<char> mappings_;
};

}  // namespace

void scanProcesses(const std::string& procRoot, const std::vector<int>& ownDescriptors,
                   const std::vector<ScanTarget*>& targets) {
  ProcessScan(ownDescriptors, targets).run(procRoot);
}

}  // namespace device_artifact_lifecycle
