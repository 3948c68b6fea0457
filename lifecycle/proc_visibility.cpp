/*
 * Decides whether a listing of the process root may leave out other users' processes. Root is
 * answered at once. For anyone else the mount table is streamed through a callback that keeps the
 * state of the last entry at the process root, and the options kept there are searched for the
 * hiding mode and the exempt group. Group membership and then the trace capability can still lift
 * the hiding, so the capability is read only when nothing earlier has settled the answer.
 */
#include "lifecycle/proc_visibility.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/io.h"
#include "workspace/mounts.h"

namespace device_artifact_lifecycle {
namespace {

using task_workspace::detail::decodeMountPath;
using task_workspace::detail::kMountTable;
using task_workspace::detail::MountFields;
using task_workspace::detail::readMountTable;
using task_workspace::detail::StreamCloser;

constexpr unsigned kSysPtrace = 19;
constexpr std::uint32_t kStatusBytes = 65536;
constexpr char kCapabilities[] = "\nCapEff:\t";
constexpr std::string_view kSeparator = " - ";

// The super block options of the proc mount at point, when the table shows
// one there (the last mount at a point covers the earlier ones).
struct ProcMount {
  bool found = false;
  std::string options;
};

// Runs for each table entry in order, so a later mount at the same point overwrites what an
// earlier one stored. The point is decoded first because the table escapes blanks and similar
// bytes.
void note(const MountFields& fields, const std::string& point, ProcMount* mount) {
  if (decodeMountPath(std::string(fields.point)) != point) return;
  const std::size_t separator = fields.rest.find(kSeparator);
  // Cleared before the type is known: a later mount of another type covers an earlier proc mount,
  // whose options must no longer count.
  mount->found = false;
  if (separator == std::string_view::npos) return;
  // "-", the type, the source and the super block options.
  const std::string_view behind = fields.rest.substr(separator + kSeparator.size());
  const std::size_t typeEnd = behind.find(' ');
  if (typeEnd == std::string_view::npos || behind.substr(0, typeEnd) != "proc") return;
  const std::size_t sourceEnd = behind.find(' ', typeEnd + 1);
  if (sourceEnd == std::string_view::npos) return;
  std::string_view options = behind.substr(sourceEnd + 1);
  while (!options.empty() && (options.back() == '\n' || options.back() == ' ')) {
    options.remove_suffix(1);
  }
  mount->found = true;
  mount->options = std::string(options);
}

// The value of option name in a comma-separated option list, or empty.
std::string option(const std::string& options, std::string_view name) {
  std::size_t begin = 0;
  while (begin <= options.size()) {
    const std::size_t end = std::min(options.find(',', begin), options.size());
    const std::string_view item(options.data() + begin, end - begin);
    // The strict size test keeps the index of "=" in range. For "rw,gid=1000,hidepid=2" and "gid",
    // the item "rw" is too short and "gid=1000" yields "1000".
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    begin = end + 1;
  }
  return {};
}

bool inGroup(gid_t group) {
  // The effective group is tested by itself because getgroups need not list it.
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

// True when the effective capabilities of this process hold CAP_SYS_PTRACE;
// false also when they cannot be read.
bool mayTrace() {
  std::string status;
  if (!readText("/proc/self/status", kStatusBytes, &status)) return false;
  const std::size_t at = status.find(kCapabilities);
  if (at == std::string::npos) return false;
  // The size of the array counts its terminator, so one less lands on the first hexadecimal digit.
  // A mask of 80000 shifted right by 19 leaves 1.
  const unsigned long long effective =
      std::strtoull(status.c_str() + at + sizeof kCapabilities - 1, nullptr, 16);
  return ((effective >> kSysPtrace) & 1u) != 0;
}

}  // namespace

bool processesHidden(const Options& options) {
  if (::geteuid() == 0) return false;
  ProcMount mount;
  const std::unique_ptr<std::FILE, StreamCloser> table(std::fopen(kMountTable, "re"));
  if (!table || !readMountTable(table.get(), nullptr, [&](const MountFields& fields) {
        note(fields, options.procRoot, &mount);
      })) {
    return true;
  }
  if (!mount.found) return false;
  const std::string hide = option(mount.options, "hidepid");
  // The option may be shown as a word or as a number, so both spellings are accepted.
  if (hide != "invisible" && hide != "2" && hide != "ptraceable" && hide != "4") return false;
  const std::string group = option(mount.options, "gid");
  if (!group.empty() && inGroup(static_cast<gid_t>(std::strtoul(group.c_str(), nullptr, 10)))) {
    return false;
  }
  return !mayTrace();
}

}  // namespace device_artifact_lifecycle
