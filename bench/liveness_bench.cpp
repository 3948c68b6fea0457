// One live reference scan, as bench/run.sh times it:
//
//   liveness_bench --check PATH        one scan for PATH as a whole process;
//                                      exit 0 when in use, 1 when not
//   liveness_bench --scan PATH RUNS    RUNS scans in this process; prints the
//                                      median microseconds of one scan, the
//                                      number of process directories and the
//                                      microseconds per process
//   liveness_bench --mounts PATH RUNS  the same for the mount check of PATH
//                                      (this process's table and those of
//                                      every other mount namespace)
//   liveness_bench --group DIR RUNS    the regular files in DIR checked as
//                                      one group (median of RUNS) and one
//                                      after another (once); prints both in
//                                      microseconds, their ratio, the number
//                                      of files and of process directories
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"
#include "lifecycle/mount_holds.h"

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::liveReference;
using device_artifact_lifecycle::Options;
using Clock = std::chrono::steady_clock;

bool identityOf(const std::string& path, Identity* identity) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  *identity = device_artifact_lifecycle::fromStat(path, status);
  return true;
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

// Times runs of check, which answers whether the artifact is held.
template <typename Check>
int timed(int runs, Check check) {
  if (runs < 1) return 2;
  std::vector<double> samples;
  bool used = false;
  for (int run = 0; run < runs; ++run) {
    const auto begin = Clock::now();
    used = check();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const std::size_t processes = processCount();
  std::printf("%.1f %zu %.2f %s\n", median, processes,
              median / static_cast<double>(std::max<std::size_t>(processes, 1)),
              used ? "in-use" : "unused");
  return 0;
}

int scan(const std::string& path, int runs) {
  Identity identity;
  if (!identityOf(path, &identity)) return 2;
  return timed(runs, [&] {
    std::string reason;
    return liveReference(Options{}, identity, &reason);
  });
}

double microseconds(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

int group(const std::string& directory, int runs) {
  if (runs < 1) return 2;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return 2;
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type == DT_REG) paths.push_back(directory + "/" + entry->d_name);
  }
  ::closedir(listing);
  std::sort(paths.begin(), paths.end());
  std::vector<Identity> identities(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!identityOf(paths[i], &identities[i])) return 2;
  }
  std::vector<device_artifact_lifecycle::Subject> subjects(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) subjects[i].identity = &identities[i];
  std::vector<double> samples;
  std::vector<std::string> reasons;
  for (int run = 0; run < runs; ++run) {
    const auto begin = Clock::now();
    device_artifact_lifecycle::liveReferences(Options{}, subjects, &reasons);
    samples.push_back(microseconds(begin));
  }
  std::sort(samples.begin(), samples.end());
  const auto begin = Clock::now();
  for (const Identity& identity : identities) {
    std::string reason;
    liveReference(Options{}, identity, &reason);
  }
  const double singles = microseconds(begin);
  const double median = samples[samples.size() / 2];
  std::printf("%.1f %.1f %.1f %zu %zu\n", median, singles, singles / std::max(median, 1.0),
              identities.size(), processCount());
  return 0;
}

int mounts(const std::string& path, int runs) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 2;
  const std::string container = path.substr(0, slash);
  return timed(runs, [&] {
    std::string reason;
    return device_artifact_lifecycle::mountHolds(Options{}, container, path, &reason);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A lease probe that races with an open is told of the break by SIGIO.
  ::signal(SIGIO, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
    Identity identity;
    if (!identityOf(argv[2], &identity)) return 2;
    std::string reason;
    return liveReference(Options{}, identity, &reason) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--scan") == 0) return scan(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--mounts") == 0) {
    return mounts(argv[2], std::atoi(argv[3]));
  }
  if (argc == 4 && std::strcmp(argv[1], "--group") == 0) return group(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: liveness_bench --check PATH | --scan PATH RUNS | --mounts PATH RUNS"
               " | --group DIR RUNS\n");
  return 64;
}
