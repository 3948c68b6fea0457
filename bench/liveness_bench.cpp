// Times one liveness check, in process and as a whole process, beside fuser
// on the same file, with 0, 200 and 1000 extra processes of 1 and of 20
// threads each that it starts and ends itself: for a file that a process
// holds open (found by the process scan), for an unused file (the whole scan
// and then the lease probe), for the same without leases (the scan then also
// reads the threads whose descriptor tables can differ), and for an unused
// directory (the scan with the threads' own directories). Run it through
// bench/liveness.sh, which gives it a private PID namespace.
//
//   liveness_bench FUSER         the whole run
//   liveness_bench --check P     one check for P; exit 0 when in use, 1 when not
//   liveness_bench --helper N    a helper process of N threads that waits
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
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
#include "lifecycle/lease.h"
#include "lifecycle/liveness.h"

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::liveReference;
using device_artifact_lifecycle::Options;
using Clock = std::chrono::steady_clock;

constexpr int kExtraCounts[] = {0, 200, 1000};
constexpr int kThreadCounts[] = {1, 20};
constexpr int kInProcessRuns = 30;
constexpr int kWholeProcessRuns = 15;
// Descriptors each extra process holds besides the three it inherits.
constexpr int kExtraDescriptors = 2;
// The waiting threads of a helper need next to no stack.
constexpr std::size_t kHelperStack = 65536;

extern "C" char** environ;

bool identityOf(const std::string& path, Identity* identity) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  *identity = device_artifact_lifecycle::fromStat(path, status);
  return true;
}

int check(const std::string& path) {
  ::signal(SIGIO, SIG_IGN);
  Identity identity;
  if (!identityOf(path, &identity)) return 2;
  std::string reason;
  return liveReference(Options{}, identity, &reason) ? 0 : 1;
}

void* waitForever(void*) {
  while (true) ::pause();
}

// A helper of threads threads that waits until it is ended.
int helper(int threads) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kHelperStack);
  for (int i = 1; i < threads; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, waitForever, nullptr) != 0) return 1;
  }
  waitForever(nullptr);
  return 0;
}

// A helper process of threads threads (this program with --helper) with its
// standard descriptors and, open on descriptors 3 and up, path (when given)
// or kExtraDescriptors descriptors of /dev/null.
pid_t startChild(const std::string& self, const char* path, int threads) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (path != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 3, path, O_RDONLY, 0);
  } else {
    for (int i = 0; i < kExtraDescriptors; ++i) {
      posix_spawn_file_actions_addopen(&actions, 3 + i, "/dev/null", O_RDONLY, 0);
    }
  }
  const std::string count = std::to_string(threads);
  char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--helper"),
                        const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) {
    std::perror("helper");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::size_t entryCount(const std::string& path) {
  std::size_t count = 0;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (device_artifact_lifecycle::numeric(entry->d_name)) ++count;
  }
  ::closedir(directory);
  return count;
}

std::size_t processCount() {
  return entryCount("/proc");
}

// Waits until the helper shows all its threads, so that every scan sees the
// same tree.
void awaitThreads(pid_t pid, int threads) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (entryCount(tasks) < static_cast<std::size_t>(threads)) ::usleep(1000);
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
  // A lease probe that races with an open is told of the break by SIGIO.
  ::signal(SIGIO, SIG_IGN);
  char pattern[] = "/tmp/liveness-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string directory = pattern;
  const std::string held = directory + "/held";
  const std::string unused = directory + "/unused";
  const std::string unusedDirectory = directory + "/unused-directory";
  for (const std::string& path : {held, unused}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "data", 4) != 4) return 1;
    ::close(fd);
  }
  if (::mkdir(unusedDirectory.c_str(), 0700) != 0) return 1;
  Identity heldIdentity;
  Identity unusedIdentity;
  Identity directoryIdentity;
  if (!identityOf(held, &heldIdentity) || !identityOf(unused, &unusedIdentity) ||
      !identityOf(unusedDirectory, &directoryIdentity)) {
    return 1;
  }
  const std::string self = selfPath();

  std::printf("%3s %6s %6s | %9s %9s %9s %9s | %9s %9s %9s | %6s %6s | %s\n", "thr", "extra",
              "procs", "held us", "file us", "nolease", "dir us", "held ms", "file ms", "fuser ms",
              "held/f", "file/f", "answers");
  int result = 0;
  for (const int threads : kThreadCounts) {
    std::vector<pid_t> extras;
    for (const int count : kExtraCounts) {
      while (static_cast<int>(extras.size()) < count) {
        extras.push_back(startChild(self, nullptr, threads));
      }
      // The holder starts last, so that it comes last in the process listing
      // and the scan has to pass every other process before finding it.
      const pid_t holder = startChild(self, held.c_str(), threads);
      for (const pid_t pid : extras) awaitThreads(pid, threads);
      awaitThreads(holder, threads);
      const std::size_t processes = processCount();

      bool heldAnswer = false;
      bool unusedAnswer = true;
      bool noLeaseAnswer = true;
      bool directoryAnswer = true;
      const double heldScan = timeScan(heldIdentity, &heldAnswer);
      const double unusedScan = timeScan(unusedIdentity, &unusedAnswer);
      device_artifact_lifecycle::forceLeasesUnavailable(true);
      const double noLeaseScan = timeScan(unusedIdentity, &noLeaseAnswer);
      device_artifact_lifecycle::forceLeasesUnavailable(false);
      const double directoryScan = timeScan(directoryIdentity, &directoryAnswer);
      int heldStatus = -1;
      int unusedStatus = -1;
      int fuserStatus = -1;
      const double wholeHeld = timeProgram({self, "--check", held}, &heldStatus);
      const double wholeUnused = timeProgram({self, "--check", unused}, &unusedStatus);
      const double wholeFuser = timeProgram({fuser, held}, &fuserStatus);
      const bool same = heldAnswer && !unusedAnswer && !noLeaseAnswer && !directoryAnswer &&
                        heldStatus == 0 && unusedStatus == 1 && fuserStatus == 0;
      if (!same) result = 1;
      std::printf("%3d %6d %6zu | %9.1f %9.1f %9.1f %9.1f | %9.2f %9.2f %9.2f | %6.2f %6.2f | %s\n",
                  threads, count, processes, heldScan, unusedScan, noLeaseScan, directoryScan,
                  wholeHeld / 1000, wholeUnused / 1000, wholeFuser / 1000, wholeHeld / wholeFuser,
                  wholeUnused / wholeFuser, same ? "as expected" : "DIFFER");
      std::fflush(stdout);
      stop(holder);
    }
    for (const pid_t pid : extras) stop(pid);
  }
  ::unlink(held.c_str());
  ::unlink(unused.c_str());
  ::rmdir(unusedDirectory.c_str());
  ::rmdir(directory.c_str());
  std::printf(
      "thr: threads per helper; procs: processes in the namespace.\n"
      "In process, median of %d: held (a helper holds the file), file (unused file: scan\n"
      "and lease probe), nolease (unused file, leases forced off: scan with thread tables),\n"
      "dir (unused directory: scan with thread directories and tables).\n"
      "Whole process, median of %d: held and unused file checks, fuser on the held file;\n"
      "held/f and file/f: check / fuser (target for held/f at +1000 single-thread: <= 0.8)\n",
      kInProcessRuns, kWholeProcessRuns);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--helper") == 0) return helper(std::atoi(argv[2]));
  if (argc == 2) return run(argv[1]);
  std::fprintf(stderr,
               "usage: liveness_bench FUSER | liveness_bench --check PATH | "
               "liveness_bench --helper THREADS\n");
  return 64;
}
