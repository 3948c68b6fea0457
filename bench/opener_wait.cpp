// How long another process waits to open an artifact that a removal holds
// under a write lease, as bench/run.sh measures it:
//
//   opener_wait EVERY DIR -- COMMAND [ARGUMENT...]
//
// Runs COMMAND (its standard output goes to /dev/null) and, until it exits,
// watches /proc/locks for write leases on the regular files that DIR held
// at the start. Of the leased files it sees, the first and then every
// EVERY-th is opened read-only, as any reader of it would, and the time the
// open blocked is recorded; the others are left alone, so that most
// artifacts are removed undisturbed. Prints one line:
//
//   OPENS MEDIAN_US MAX_US MISSED STATUS ELAPSED_MS
//
// MISSED counts chosen leases whose file was gone before the open reached it
// (the removal had already moved it); STATUS is COMMAND's exit status. The
// kernel ends a lease that is not given up within
// /proc/sys/fs/lease-break-time seconds, which bounds every wait.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workspace/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using task_workspace::detail::Fd;

// How often /proc/locks is read.
constexpr auto kPoll = std::chrono::microseconds(200);
constexpr std::size_t kLocksBlock = 65536;

// The key /proc/locks gives a locked file: "MAJOR:MINOR:INODE", the device
// numbers as two-digit hexadecimal.
std::string lockKey(dev_t device, ino_t inode) {
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%lu", major(device), minor(device),
                static_cast<unsigned long>(inode));
  return key;
}

// The regular files of directory, by their /proc/locks key.
bool filesByKey(int directory, std::map<std::string, std::string>* files) {
  DIR* listing = ::fdopendir(::dup(directory));
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat status {};
    if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      (*files)[lockKey(status.st_dev, status.st_ino)] = entry->d_name;
    }
  }
  ::closedir(listing);
  return true;
}

// The keys of the active write leases in /proc/locks, for example
// "1: LEASE  ACTIVE    WRITE 1234 00:2a:5678 0 EOF". Lines of waiters
// ("1: -> LEASE ...") and leases being broken are left out.
std::vector<std::string> writeLeases() {
  std::vector<std::string> keys;
  const Fd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (locks.get() < 0) return keys;
  std::string text;
  char block[kLocksBlock];
  ssize_t got;
  while ((got = ::read(locks.get(), block, sizeof block)) > 0) {
    text.append(block, static_cast<std::size_t>(got));
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, type, state, mode, pid, key;
    if (fields >> number >> type >> state >> mode >> pid >> key && type == "LEASE" &&
        state == "ACTIVE" && mode == "WRITE") {
      keys.push_back(key);
    }
  }
  return keys;
}

pid_t start(char** command) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
  ::execvp(command[0], command);
  std::perror(command[0]);
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: opener_wait EVERY DIR -- COMMAND [ARGUMENT...]\n");
    return 64;
  }
  const std::size_t every = std::max(1L, std::atol(argv[1]));
  const Fd directory(::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::map<std::string, std::string> files;
  if (directory.get() < 0 || !filesByKey(directory.get(), &files)) {
    std::perror(argv[2]);
    return 1;
  }
  const auto began = Clock::now();
  const pid_t child = start(argv + 4);
  if (child < 0) return 1;
  std::vector<double> waits;
  std::set<std::string> seen;
  int missed = 0;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    for (const std::string& key : writeLeases()) {
      const auto file = files.find(key);
      if (file == files.end() || !seen.insert(key).second || (seen.size() - 1) % every != 0) {
        continue;
      }
      const auto before = Clock::now();
      const Fd reader(
          ::openat(directory.get(), file->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const auto after = Clock::now();
      if (reader.get() < 0) {
        ++missed;
        continue;
      }
      waits.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    std::this_thread::sleep_for(kPoll);
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  std::sort(waits.begin(), waits.end());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (waits.empty()) {
    std::printf("0 n/a n/a %d %d %.0f\n", missed, code, elapsed);
  } else {
    std::printf("%zu %.0f %.0f %d %d %.0f\n", waits.size(), waits[waits.size() / 2], waits.back(),
                missed, code, elapsed);
  }
  return 0;
}
