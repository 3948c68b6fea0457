#include "lifecycle/liveness.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lifecycle/fail.h"
#include "lifecycle/identity.h"
#include "lifecycle/io.h"
#include "lifecycle/listing.h"
#include "lifecycle/mappings.h"
#include "lifecycle/proc_visibility.h"
#include "lifecycle/process.h"
#include "lifecycle/reasons.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::Fd;

constexpr std::size_t kMaxProcesses = 32768;
constexpr std::size_t kMaxDescriptors = 8192;
constexpr std::size_t kMaxMappingBytes = 2097152;
// The mapping buffer, kept for the whole scan, starts large enough for most
// processes and doubles up to the bound.
constexpr std::size_t kFirstMappingBuffer = 65536;
constexpr std::size_t kMaxStatLine = 8192;
// Room for about 1300 descriptor entries per read of a directory.
constexpr std::size_t kListingBytes = 32768;
// The "task" directory of a process counts two links besides one per thread.
constexpr nlink_t kSingleThreadLinks = 3;

constexpr char kExecutableOrCwd[] = "live process executable or cwd";
constexpr char kDescriptor[] = "live process file descriptor";
constexpr char kMapping[] = "live process file mapping";
constexpr char kInventoryLimit[] = "process inventory limit";
constexpr char kDescriptorsUnavailable[] = "live process descriptors unavailable";
constexpr char kDescriptorLimit[] = "descriptor inventory limit";
constexpr char kMappingsUnavailable[] = "live process mappings unavailable";
constexpr char kStateUnavailable[] = "live process state unavailable";
constexpr char kThreadsUnavailable[] = "live process threads unavailable";
constexpr char kThreadDescriptorsUnavailable[] = "live thread descriptors unavailable";
constexpr char kOpenElsewhere[] = "open file description elsewhere";
constexpr char kLeaseBroken[] = "write lease broken by another open";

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

// kStop ends the whole scan: a reference was found, or evidence could not
// be read (or a bound was reached) and the scan does not go past that.
enum class Outcome { kClear, kGone, kStop };

// What one task directory showed besides a reference.
struct Seen {
  bool descriptors = false;
  bool mappings = false;
};

// Whether a thread shares one kind of context with its process's main
// thread.
enum class Sharing { kShared, kGone, kUnknown };

// Which threads with a descriptor table of their own a scan of a regular
// file reads (a scan of a directory reads all of them).
enum class ThreadTables {
  kSkip,  // none: a lease still to be asked sees what they hold open
  kRead,  // all, besides the processes
  kOnly,  // all, and nothing else: what a granted lease cannot see
};

class Scan {
 public:
  // ownDescriptor, when not -1, is a descriptor of the artifact that this
  // process holds itself and that is not a use. With passGaps, evidence
  // that cannot be read is noted and the scan goes on; only a reference
  // found or the bound of process directories ends it.
  Scan(const Identity& identity, int ownDescriptor, ThreadTables tables, bool passGaps)
      : identity_(identity), tables_(tables), passGaps_(passGaps) {
    if (ownDescriptor >= 0) ownDescriptor_ = std::to_string(ownDescriptor);
  }

  // True when the scan keeps the artifact: a reference found, or (without
  // passGaps) evidence that could not be read; text() then says which.
  bool run(const std::string& procRoot) {
    const Fd root(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return keeps(gap(kInventoryUnavailable));
    learnSelf(root.get());
    alignas(8) char buffer[kListingBytes];
    Listing processes(root.get(), buffer, sizeof buffer);
    while (const char* name = processes.next()) {
      if (!numeric(name)) continue;
      if (atProcessLimit()) return keeps(Outcome::kStop);
      if (process(root.get(), name) == Outcome::kStop) return keeps(Outcome::kStop);
    }
    // A listing cut short by a read error is not a complete inventory.
    if (errno != 0) return keeps(gap(kInventoryUnavailable));
    return false;
  }

  // The reference found, else the first evidence that could not be read.
  const char* text() const { return text_; }
  // True when evidence could not be read and no reference was found.
  bool passedGap() const { return !found_ && text_ != nullptr; }
  // Evidence known before the scan to be missing (a process list that hides
  // processes), noted as the first gap.
  void noteGap(const char* text) { gap(text); }

 private:
  bool keeps(Outcome outcome) const { return found_ || (outcome == Outcome::kStop && !passGaps_); }
  Outcome referenced(const char* text) {
    text_ = text;
    found_ = true;
    return Outcome::kStop;
  }
  // Evidence that cannot be read, or a bound reached: the scan ends there,
  // or with passGaps_ notes the first and goes on.
  Outcome gap(const char* text) {
    if (text_ == nullptr) text_ = text;
    return passGaps_ ? Outcome::kClear : Outcome::kStop;
  }
  bool matches(const struct stat& status) const { return sameObject(status, identity_); }

  // Every process and thread directory examined counts against one bound.
  // Beyond it nothing more can be read, so it ends the scan either way.
  bool atProcessLimit() {
    if (tasks_ < kMaxProcesses) {
      ++tasks_;
      return false;
    }
    if (text_ == nullptr) text_ = kInventoryLimit;
    return true;
  }

  // Learns this process's own entry in the process root, when the root shows
  // this process's PID namespace: only then do the names under it identify
  // processes and threads for kcmp, and only then is an own descriptor
  // known by its process.
  void learnSelf(int root) {
    char target[32];
    const ssize_t length = ::readlinkat(root, "self", target, sizeof target - 1);
    if (length <= 0) return;
    target[length] = '\0';
    if (numeric(target) && std::strtol(target, nullptr, 10) == ::getpid()) self_ = target;
  }

  Outcome process(int root, const char* name) {
    EntryName entry(name);
    const bool own = !self_.empty() && self_ == name;
    if (tables_ == ThreadTables::kOnly) return separateThreads(root, entry, name, own);
    Seen seen;
    const Outcome outcome = task(root, entry, true, own, kDescriptorsUnavailable, &seen);
    if (outcome != Outcome::kClear) return outcome;
    // A process whose main thread has exited shows no descriptors and no
    // mappings. Kernel threads and processes that closed every descriptor
    // look alike and pay for reading the stat line; the rest do not.
    if (!seen.descriptors || (!identity_.directory && !seen.mappings)) {
      bool exited = false;
      const Outcome state = mainThreadExited(root, entry, &exited);
      if (state != Outcome::kClear) return state;
      if (exited) return threads(root, entry, name, own);
    }
    if (!identity_.directory && tables_ == ThreadTables::kSkip) return Outcome::kClear;
    return separateThreads(root, entry, name, own);
  }

  // Executable or working and root directory, descriptors and (when wanted)
  // mappings of one process or thread, whose entries entry names relative to
  // directory.
  Outcome task(int directory, EntryName& entry, bool readMappings, bool own,
               const char* descriptorsUnavailable, Seen* seen) {
    // An executable is always a regular file and a working or root directory
    // always a directory, so only the links of the artifact's own type can
    // match.
    const Outcome links =
        identity_.directory ? directoryLinks(directory, entry) : link(directory, entry, "exe");
    if (links != Outcome::kClear) return links;
    const Outcome descriptors =
        descriptorEntries(directory, entry, own, descriptorsUnavailable, seen);
    if (descriptors != Outcome::kClear || identity_.directory || !readMappings) return descriptors;
    std::size_t size = 0;
    const Outcome read = mappingList(directory, entry, &size);
    if (read != Outcome::kClear) return read;
    seen->mappings = size > 0;
    if (mappingMatches(mappings_.data(), size, identity_)) return referenced(kMapping);
    return Outcome::kClear;
  }

  Outcome directoryLinks(int directory, EntryName& entry) {
    const Outcome cwd = link(directory, entry, "cwd");
    return cwd != Outcome::kClear ? cwd : link(directory, entry, "root");
  }

  Outcome link(int directory, EntryName& entry, const char* name) {
    struct stat status {};
    if (::fstatat(directory, entry(name), &status, 0) != 0) {
      // A link that cannot be followed for any reason but an exit (root
      // gets EACCES for some processes) could hide the artifact.
      return gone(errno) ? Outcome::kClear : gap(kDescriptorsUnavailable);
    }
    return matches(status) ? referenced(kExecutableOrCwd) : Outcome::kClear;
  }

  Outcome descriptorEntries(int directory, EntryName& entry, bool own, const char* unavailable,
                            Seen* seen) {
    const Fd descriptors(openDirectory(directory, entry("fd")));
    if (descriptors.get() < 0) {
      return gone(errno) ? Outcome::kGone : gap(unavailable);
    }
    alignas(8) char buffer[kListingBytes];
    Listing entries(descriptors.get(), buffer, sizeof buffer);
    std::size_t count = 0;
    struct stat status {};
    while (const char* name = entries.next()) {
      if (!numeric(name)) continue;
      if (count == kMaxDescriptors) return gap(kDescriptorLimit);
      ++count;
      seen->descriptors = true;
      if (own && ownDescriptor_ == name) continue;
      if (::fstatat(descriptors.get(), name, &status, 0) != 0) {
        // Only a descriptor closed meanwhile, or a process gone, is no
        // evidence; EACCES and the like leave the descriptor unread.
        if (gone(errno) || gap(unavailable) == Outcome::kClear) continue;
        return Outcome::kStop;
      }
      if (matches(status)) return referenced(kDescriptor);
    }
    if (errno == 0) return Outcome::kClear;
    return gone(errno) ? Outcome::kGone : gap(unavailable);
  }

  // Reads the mapping list into mappings_, with reads as large as the room
  // left in it, and stores its length in *size.
  Outcome mappingList(int directory, EntryName& entry, std::size_t* size) {
    Fd file(::openat(directory, entry("maps"), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return gone(errno) ? Outcome::kGone : gap(kMappingsUnavailable);
    if (mappings_.empty()) mappings_.resize(kFirstMappingBuffer);
    std::size_t used = 0;
    while (true) {
      if (used == mappings_.size()) {
        if (used > kMaxMappingBytes) return gap(kMappingsUnavailable);
        // Room for one byte past the bound tells a list of exactly 2 MiB
        // from a longer one.
        mappings_.resize(std::min(2 * used, kMaxMappingBytes + 1));
      }
      const std::size_t room = mappings_.size() - used;
      std::size_t got = 0;
      if (!readUpTo(file.get(), mappings_.data() + used, room, &got)) {
        return gone(errno) ? Outcome::kGone : gap(kMappingsUnavailable);
      }
      used += got;
      if (got < room) break;
    }
    *size = used;
    return Outcome::kClear;
  }

  // When the main thread has exited (pthread_exit) while others run, the
  // kernel shows the process as a zombie with no executable, working
  // directory, descriptors or mappings, although its threads still hold them.
  Outcome mainThreadExited(int directory, EntryName& entry, bool* exited) {
    Fd file(::openat(directory, entry("stat"), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return gone(errno) ? Outcome::kGone : gap(kStateUnavailable);
    char line[kMaxStatLine + 1];
    std::size_t used = 0;
    if (!readUpTo(file.get(), line, sizeof line, &used)) {
      return gone(errno) ? Outcome::kGone : gap(kStateUnavailable);
    }
    if (used > kMaxStatLine) return gap(kStateUnavailable);
    std::string_view state;
    if (!statWord(std::string_view(line, used), 1, &state)) return gap(kStateUnavailable);
    *exited = state[0] == 'Z' || state[0] == 'X';
    return Outcome::kClear;
  }

  // Examines every other thread of a process whose main thread has exited as
  // if it were the process itself. Threads share one memory map, so the first
  // non-empty mapping list stands for all of them; descriptor tables and
  // working directories can differ per thread.
  Outcome threads(int directory, EntryName& entry, const char* leader, bool own) {
    const Fd tasks(openDirectory(directory, entry("task")));
    if (tasks.get() < 0) return gone(errno) ? Outcome::kGone : gap(kThreadsUnavailable);
    alignas(8) char buffer[kListingBytes];
    Listing entries(tasks.get(), buffer, sizeof buffer);
    bool mappingsRead = false;
    while (const char* name = entries.next()) {
      if (!numeric(name) || std::strcmp(name, leader) == 0) continue;
      if (atProcessLimit()) return Outcome::kStop;
      EntryName threadEntry(name);
      Seen seen;
      const Outcome outcome =
          task(tasks.get(), threadEntry, !mappingsRead, own, kThreadDescriptorsUnavailable, &seen);
      if (outcome == Outcome::kStop) return outcome;
      mappingsRead = mappingsRead || seen.mappings;
    }
    if (errno == 0) return Outcome::kClear;
    return gone(errno) ? Outcome::kGone : gap(kThreadsUnavailable);
  }

  // Examines the threads of a running process that may hold what its main
  // thread does not: after unshare(CLONE_FS) a thread has working and root
  // directories of its own, after unshare(CLONE_FILES) a descriptor table of
  // its own. Threads that provably share both with the main thread are
  // passed over; a single-threaded process costs one status call.
  Outcome separateThreads(int directory, EntryName& entry, const char* leader, bool own) {
    struct stat status {};
    if (::fstatat(directory, entry("task"), &status, 0) != 0) {
      return gone(errno) ? Outcome::kGone : gap(kThreadsUnavailable);
    }
    if (status.st_nlink == kSingleThreadLinks) return Outcome::kClear;
    const Fd tasks(openDirectory(directory, entry("task")));
    if (tasks.get() < 0) return gone(errno) ? Outcome::kGone : gap(kThreadsUnavailable);
    alignas(8) char buffer[kListingBytes];
    Listing entries(tasks.get(), buffer, sizeof buffer);
    while (const char* name = entries.next()) {
      if (!numeric(name) || std::strcmp(name, leader) == 0) continue;
      const Sharing directories =
          identity_.directory ? sharing(leader, name, KCMP_FS) : Sharing::kShared;
      if (directories == Sharing::kGone) continue;
      // A directory has no lease, so its descriptors in threads are read
      // as they are for a file without one.
      const Sharing table = sharing(leader, name, KCMP_FILES);
      if (table == Sharing::kGone) continue;
      if (directories == Sharing::kShared && table == Sharing::kShared) continue;
      if (atProcessLimit()) return Outcome::kStop;
      EntryName threadEntry(name);
      if (directories == Sharing::kUnknown) {
        if (directoryLinks(tasks.get(), threadEntry) == Outcome::kStop) {
          return Outcome::kStop;
        }
      }
      if (table == Sharing::kUnknown) {
        Seen seen;
        const Outcome outcome =
            descriptorEntries(tasks.get(), threadEntry, own, kThreadDescriptorsUnavailable, &seen);
        if (outcome == Outcome::kStop) return outcome;
      }
    }
    if (errno == 0) return Outcome::kClear;
    return gone(errno) ? Outcome::kGone : gap(kThreadsUnavailable);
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

  const Identity& identity_;
  const ThreadTables tables_;
  const bool passGaps_;
  const char* text_ = nullptr;
  bool found_ = false;
  std::string ownDescriptor_;
  std::string self_;
  std::size_t tasks_ = 0;
  std::vector<char> mappings_;
};

bool refer(std::string* reason, const char* text) {
  fail(reason, text);
  return true;
}

// One pass over the process tree, then the lease: lease() is the lease's
// answer for a regular file, asked only once the tree shows no reference.
// With kernelProof the pass goes on past what it cannot read and the lease
// decides; where the lease says nothing, what could not be read keeps the
// file as it does without kernelProof.
template <typename LeaseAnswer>
bool check(const Options& options, const Identity& identity, int ownDescriptor,
           bool leaseKnownUnavailable, LeaseAnswer lease, std::string* reason) {
  const bool leaseDecides = !identity.directory && !leaseKnownUnavailable;
  const bool passGaps = options.kernelProof && leaseDecides;
  const bool hidden = processesHidden(options);
  if (hidden && !passGaps) return refer(reason, kInventoryUnavailable);
  const ThreadTables first = leaseKnownUnavailable ? ThreadTables::kRead : ThreadTables::kSkip;
  Scan scan(identity, ownDescriptor, first, passGaps);
  if (hidden) scan.noteGap(kInventoryUnavailable);
  if (scan.run(options.procRoot)) return refer(reason, scan.text());
  if (!leaseDecides) return false;
  switch (lease()) {
    case LeaseState::kHeld: {
      // A descriptor opened with O_PATH takes no part in leases; in a
      // thread's own table only these tables show it. With kernel proof
      // what they cannot show is passed over as in the first pass.
      Scan threads(identity, ownDescriptor, ThreadTables::kOnly, passGaps);
      return threads.run(options.procRoot) && refer(reason, threads.text());
    }
    case LeaseState::kRefused:
      return refer(reason, ownDescriptor >= 0 ? kLeaseBroken : kOpenElsewhere);
    case LeaseState::kUnavailable:
      break;
  }
  if (scan.passedGap()) return refer(reason, scan.text());
  Scan again(identity, ownDescriptor, ThreadTables::kRead, false);
  return again.run(options.procRoot) && refer(reason, again.text());
}

}  // namespace

bool numeric(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool liveReference(const Options& options, const Identity& identity, std::string* reason) {
  return check(
      options, identity, -1, false, [&] { return probeWriteLease(identity); }, reason);
}

bool liveReferenceAt(const Options& options, const Identity& identity, int directory,
                     const std::string& name, std::string* reason) {
  return check(
      options, identity, -1, false, [&] { return probeWriteLeaseAt(directory, name, identity); },
      reason);
}

bool liveReference(const Options& options, const Identity& identity, const HeldLease& held,
                   std::string* reason) {
  if (held.taken == LeaseState::kRefused) {
    if (processesHidden(options) && !options.kernelProof) {
      return refer(reason, kInventoryUnavailable);
    }
    Scan scan(identity, held.fd, ThreadTables::kSkip, options.kernelProof);
    return refer(reason, scan.run(options.procRoot) ? scan.text() : kOpenElsewhere);
  }
  return check(
      options, identity, held.fd, held.taken == LeaseState::kUnavailable,
      [&] { return heldLeaseState(held.fd); }, reason);
}

bool leaseBroken(const HeldLease& held, std::string* reason) {
  if (held.taken != LeaseState::kHeld || heldLeaseState(held.fd) == LeaseState::kHeld) return false;
  return refer(reason, kLeaseBroken);
}

void liveReferences(const Options& options, const std::vector<Subject>& subjects,
                    std::vector<std::string>* reasons) {
  reasons->assign(subjects.size(), std::string());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Subject& subject = subjects[i];
    std::string& reason = (*reasons)[i];
    if (subject.held.fd >= 0) {
      liveReference(options, *subject.identity, subject.held, &reason);
    } else if (subject.directory >= 0) {
      liveReferenceAt(options, *subject.identity, subject.directory, subject.name, &reason);
    } else {
      liveReference(options, *subject.identity, &reason);
    }
  }
}

}  // namespace device_artifact_lifecycle
