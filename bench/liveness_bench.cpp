// One live reference scan, as bench/run.sh times it:
//
//   liveness_bench --check PATH        one scan for PATH as a whole process;
//                                      exit 0 when in use, 1 when not
//   liveness_bench --scan PATH RUNS    RUNS scans in this process; prints the
//                                      median microseconds of one scan, the
//                                      number of process directories and the
//                                      microseconds per process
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

int scan(const std::string& path, int runs) {
  Identity identity;
  if (!identityOf(path, &identity) || runs < 1) return 2;
  std::vector<double> samples;
  bool used = false;
  for (int run = 0; run < runs; ++run) {
    std::string reason;
    const auto begin = Clock::now();
    used = liveReference(Options{}, identity, &reason);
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
  std::fprintf(stderr, "usage: liveness_bench --check PATH | --scan PATH RUNS\n");
  return 64;
}
