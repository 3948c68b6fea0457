// Times one live reference scan for a file that a process holds open, in
// process and as a whole process, beside fuser on the same file, with 0, 200
// and 1000 extra processes that it starts and ends itself. Run it through
// bench/liveness.sh, which gives it a private PID namespace.
//
//   liveness_bench FUSER       the whole run
//   liveness_bench --check P   one scan for P; exit 0 when in use, 1 when not
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::liveReference;
using device_artifact_lifecycle::Options;
using Clock = std::chrono::steady_clock;

constexpr int kExtraCounts[] = {0, 200, 1000};
constexpr int kInProcessRuns = 30;
constexpr int kWholeProcessRuns = 15;
// Descriptors each extra process holds besides the three it inherits.
constexpr int kExtraDescriptors = 2;

extern "C" char** environ;

bool identityOf(const std::string& path, Identity* identity) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  *identity = device_artifact_lifecycle::fromStat(path, status);
  return true;
}

int check(const std::string& path) {
  Identity identity;
  if (!identityOf(path, &identity)) return 2;
  std::string reason;
  return liveReference(Options{}, identity, &reason) ? 0 : 1;
}

// A "sleep" process with its standard descriptors and, open on descriptors
// 3 and up, path (when given) or kExtraDescriptors descriptors of /dev/null.
pid_t startChild(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (path != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 3, path, O_RDONLY, 0);
  } else {
    for (int i = 0; i < kExtraDescriptors; ++i) {
      posix_spawn_file_actions_addopen(&actions, 3 + i, "/dev/null", O_RDONLY, 0);
    }
  }
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000000"), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0) {
    std::perror("sleep");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::size_t processCount() {
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (device_artifact_lifecycle::numeric(entry->d_name)) ++count;
  }
  ::closedir(proc);
  return count;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double microseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

// Median time of one in-process scan; *answer receives its result.
double timeScan(const Identity& identity, bool* answer) {
  std::vector<double> samples;
  for (int run = 0; run < kInProcessRuns; ++run) {
    std::string reason;
    const auto begin = Clock::now();
    *answer = liveReference(Options{}, identity, &reason);
    samples.push_back(microseconds(Clock::now() - begin));
  }
  return median(samples);
}

// Median wall time of running program with args, output discarded; *status
// receives its exit status.
double timeProgram(const std::vector<std::string>& args, int* status) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<double> samples;
  for (int run = 0; run < kWholeProcessRuns; ++run) {
    pid_t pid = -1;
    const auto begin = Clock::now();
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::perror(argv[0]);
      std::exit(1);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    samples.push_back(microseconds(Clock::now() - begin));
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return median(samples);
}

std::string selfPath() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

int run(const std::string& fuser) {
  if (::getpid() != 1) {
    std::fprintf(stderr, "run through bench/liveness.sh (needs a private PID namespace)\n");
    return 1;
  }
  char pattern[] = "/tmp/liveness-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string directory = pattern;
  const std::string held = directory + "/held";
  const std::string unused = directory + "/unused";
  for (const std::string& path : {held, unused}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "data", 4) != 4) return 1;
    ::close(fd);
  }
  Identity heldIdentity;
  Identity unusedIdentity;
  if (!identityOf(held, &heldIdentity) || !identityOf(unused, &unusedIdentity)) return 1;
  const std::string self = selfPath();

  std::printf("%6s %6s | %12s %12s %10s | %12s %12s %7s | %s\n", "extra", "procs", "held us",
              "unused us", "us/proc", "scan ms", "fuser ms", "ratio", "answers");
  std::vector<pid_t> extras;
  int result = 0;
  for (const int count : kExtraCounts) {
    while (static_cast<int>(extras.size()) < count) extras.push_back(startChild(nullptr));
    // The holder starts last, so that it comes last in the process listing
    // and the scan has to pass every other process before finding it.
    const pid_t holder = startChild(held.c_str());
    ::usleep(100000);
    const std::size_t processes = processCount();

    bool heldAnswer = false;
    bool unusedAnswer = true;
    const double heldScan = timeScan(heldIdentity, &heldAnswer);
    const double unusedScan = timeScan(unusedIdentity, &unusedAnswer);
    int scanStatus = -1;
    int fuserStatus = -1;
    const double wholeScan = timeProgram({self, "--check", held}, &scanStatus);
    const double wholeFuser = timeProgram({fuser, held}, &fuserStatus);
    const bool same = heldAnswer && !unusedAnswer && scanStatus == 0 && fuserStatus == 0;
    if (!same) result = 1;
    std::printf("%6d %6zu | %12.1f %12.1f %10.2f | %12.2f %12.2f %7.2f | %s\n", count, processes,
                heldScan, unusedScan, unusedScan / static_cast<double>(processes), wholeScan / 1000,
                wholeFuser / 1000, wholeScan / wholeFuser, same ? "both in use" : "DIFFER");
    std::fflush(stdout);
    stop(holder);
  }
  for (const pid_t pid : extras) stop(pid);
  ::unlink(held.c_str());
  ::unlink(unused.c_str());
  ::rmdir(directory.c_str());
  std::printf(
      "held/unused: one in-process scan (median of %d); us/proc: unused scan per process;\n"
      "scan/fuser: whole-process wall time (median of %d); ratio: scan / fuser\n",
      kInProcessRuns, kWholeProcessRuns);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2]);
  if (argc == 2) return run(argv[1]);
  std::fprintf(stderr, "usage: liveness_bench FUSER | liveness_bench --check PATH\n");
  return 64;
}
