#include "lifecycle/mount_holds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "lifecycle/fail.h"
#include "lifecycle/listing.h"
#include "lifecycle/liveness.h"
#include "lifecycle/paths.h"
#include "workspace/fd.h"
#include "workspace/mounts.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::decodeMountPath;
using task_workspace::detail::Fd;
using task_workspace::detail::kMountTable;
using task_workspace::detail::kMountTableBuffer;
using task_workspace::detail::MountFields;
using task_workspace::detail::readMountTable;
using task_workspace::detail::StreamCloser;

constexpr char kNested[] = "artifact intersects a nested mount boundary";
constexpr char kElsewhere[] = "artifact intersects a mount in another namespace";
constexpr char kMountedElsewhere[] = "artifact is mounted elsewhere";
constexpr char kTablesUnavailable[] = "mount tables of other namespaces unavailable";
constexpr char kOwnNamespace[] = "/proc/self/ns/mnt";
// The same bound as the process scan's: one table per process at most.
constexpr std::size_t kMaxTables = 32768;
// "mnt:[" and a 64-bit number in decimal, and "]".
constexpr std::size_t kNamespaceLink = 64;
// Room for about 1300 process entries per read of the process root.
constexpr std::size_t kListingBytes = 32768;

bool gone(int error) {
  return error == ENOENT || error == ESRCH;
}

// The link that names a mount namespace, or empty with errno set.
std::string namespaceLink(int directory, const char* name) {
  char target[kNamespaceLink];
  const ssize_t length = ::readlinkat(directory, name, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
    if (length >= 0) errno = ENAMETOOLONG;
    return {};
  }
  return std::string(target, static_cast<std::size_t>(length));
}

// One line of a mount table, decoded.
struct Mount {
  std::string device;
  std::string root;
  std::string point;
};

Mount decoded(const MountFields& fields) {
  return Mount{std::string(fields.device), decodeMountPath(std::string(fields.root)),
               decodeMountPath(std::string(fields.point))};
}

// The mount rules of one artifact.
class Rules {
 public:
  Rules(const std::string& container, const std::string& path)
      : container_(container), path_(path) {}

  // Learns, from this process's own table, the device that holds path and
  // path's place in that file system: the last mount (later ones cover
  // earlier ones) whose point is path or holds it.
  void locate(const Mount& mount) {
    std::string below;
    if (mount.point == "/") {
      below = path_;
    } else if (mount.point == path_ || under(path_, mount.point)) {
      below = path_.substr(mount.point.size());
    } else {
      return;
    }
    device_ = mount.device;
    inside_ = (mount.root == "/" && !below.empty() ? std::string() : mount.root) + below;
  }

  // The reason one mount gives, or null; ownTable selects the text of a
  // nested mount.
  const char* check(const Mount& mount, bool ownTable) const {
    if (under(mount.point, container_) &&
        (mount.point == path_ || under(path_, mount.point) || under(mount.point, path_))) {
      return ownTable ? kNested : kElsewhere;
    }
    if (!device_.empty() && mount.device == device_ &&
        (mount.root == inside_ || under(mount.root, inside_))) {
      return kMountedElsewhere;
    }
    return nullptr;
  }

 private:
  const std::string& container_;
  const std::string& path_;
  std::string device_;
  std::string inside_;
};

// Reads the tables once for a group of paths and applies the rules of each;
// holds the read buffer for all tables. A path is settled by the first
// reason that the tables, in the order read, give for it.
class Check {
 public:
  Check(const Options& options, const std::string& container, const std::vector<std::string>& paths,
        std::vector<std::string>* reasons)
      : options_(options), reasons_(reasons), settled_(paths.size(), false) {
    reasons_->assign(paths.size(), std::string());
    rules_.reserve(paths.size());
    for (const std::string& path : paths) rules_.emplace_back(container, path);
    open_ = paths.size();
  }

  void run() {
    if (open_ > 0) ownTable();
    if (open_ > 0) otherTables();
  }

 private:
  void settle(std::size_t index, const std::string& text) {
    if (settled_[index]) return;
    (*reasons_)[index] = text;
    settled_[index] = true;
    --open_;
  }
  void settleAll(const std::string& text) {
    for (std::size_t i = 0; i < rules_.size(); ++i) settle(i, text);
  }

  std::FILE* buffered(std::FILE* stream) {
    if (stream != nullptr && buffer_) {
      std::setvbuf(stream, buffer_.get(), _IOFBF, kMountTableBuffer);
    }
    return stream;
  }

  // The rules in this process's own table, read once: first the device that
  // holds each path is learnt, then every mount is tried. A table that
  // cannot be read answers with its own text.
  void ownTable() {
    std::vector<Mount> mounts;
    std::string error;
    const std::unique_ptr<std::FILE, StreamCloser> table(buffered(std::fopen(kMountTable, "re")));
    if (!table) {
      task_workspace::detail::systemFail(&error, "read mount boundaries");
      return settleAll(error);
    }
    if (!readMountTable(table.get(), &error, [&mounts](const MountFields& fields) {
          mounts.push_back(decoded(fields));
        })) {
      return settleAll(error);
    }
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      for (const Mount& mount : mounts) rules_[i].locate(mount);
      for (const Mount& mount : mounts) {
        if (const char* found = rules_[i].check(mount, true)) {
          settle(i, found);
          break;
        }
      }
    }
  }

  // The rules in the table of every other mount namespace among the
  // processes, one table per namespace where the links can be read.
  void otherTables() {
    const Fd root(::open(options_.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return settleAll(kTablesUnavailable);
    std::unordered_set<std::string> seen;
    const std::string own = namespaceLink(AT_FDCWD, kOwnNamespace);
    if (!own.empty()) seen.insert(own);
    alignas(8) char listing[kListingBytes];
    Listing processes(root.get(), listing, sizeof listing);
    std::size_t tables = 0;
    std::string name;
    while (const char* entry = processes.next()) {
      if (!numeric(entry)) continue;
      name.assign(entry).append("/ns/mnt");
      const std::string link = namespaceLink(root.get(), name.c_str());
      if (link.empty() && gone(errno)) continue;
      if (!link.empty() && !seen.insert(link).second) continue;
      if (tables == kMaxTables) return settleAll(kTablesUnavailable);
      ++tables;
      name.assign(entry).append("/mountinfo");
      table(root.get(), name);
      if (open_ == 0) return;
    }
    // A listing cut short by a read error is not every namespace.
    if (errno != 0) settleAll(kTablesUnavailable);
  }

  // The rules in one other table; a process that has gone holds nothing.
  void table(int root, const std::string& name) {
    Fd file(::openat(root, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      if (!gone(errno)) settleAll(kTablesUnavailable);
      return;
    }
    const std::unique_ptr<std::FILE, StreamCloser> stream(buffered(::fdopen(file.get(), "r")));
    if (!stream) return settleAll(kTablesUnavailable);
    // The stream owns the descriptor now.
    static_cast<void>(file.release());
    // The first reason this table gives for each path still open.
    std::vector<const char*> found(rules_.size(), nullptr);
    std::size_t lines = 0;
    const bool read = readMountTable(stream.get(), nullptr, [&](const MountFields& fields) {
      ++lines;
      const Mount mount = decoded(fields);
      for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (!settled_[i] && found[i] == nullptr) found[i] = rules_[i].check(mount, false);
      }
    });
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (found[i] != nullptr) settle(i, found[i]);
    }
    // The table of a process that exited while it was read ends early or
    // empty; any other failure leaves mounts unseen.
    if (read || (lines == 0 && !std::ferror(stream.get()))) return;
    if (!gone(errno)) settleAll(kTablesUnavailable);
  }

  const Options& options_;
  std::vector<std::string>* reasons_;
  std::vector<Rules> rules_;
  std::vector<bool> settled_;
  std::size_t open_ = 0;
  const std::unique_ptr<char[]> buffer_{new (std::nothrow) char[kMountTableBuffer]};
};

}  // namespace

bool mountHolds(const Options& options, const std::string& container, const std::string& path,
                std::string* reason) {
  std::vector<std::string> reasons;
  mountHoldsAll(options, container, {path}, &reasons);
  if (reasons[0].empty()) return false;
  if (reason != nullptr) *reason = reasons[0];
  return true;
}

void mountHoldsAll(const Options& options, const std::string& container,
                   const std::vector<std::string>& paths, std::vector<std::string>* reasons) {
  Check(options, container, paths, reasons).run();
}

}  // namespace device_artifact_lifecycle
