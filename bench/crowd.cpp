// Starts a crowd of idle processes for the liveness benchmarks and waits for
// them: bench/run.sh records their ids from PIDFILE and ends each by its id.
//
//   bench_crowd sleep   N PIDFILE          one thread each
//   bench_crowd threads N PIDFILE          20 threads each
//   bench_crowd device  N PIDFILE LIBDIR   20 threads and about 2000 file
//                                          mappings each, like an app process
//   bench_crowd apps    N PIDFILE LIBDIR   the same, each in a mount namespace
//                                          of its own with 60 mounts more
//                                          (tmpfs under a private directory),
//                                          as every app has on a phone
//
// Every process holds two descriptors of /dev/null besides its standard ones.
// PIDFILE is written once every process is ready.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kThreads = 20;
constexpr int kMappingsPerLibrary = 50;
constexpr std::size_t kThreadStack = 65536;
constexpr int kExtraDescriptors = 2;
constexpr int kNamespaceMounts = 60;

void* idle(void*) {
  while (true) ::pause();
  return nullptr;
}

// Maps every file of libraries kMappingsPerLibrary times, one page each at
// offset 0: neighbouring mappings never merge, so each is one line of the
// mapping list, as the many segments of an app's libraries are.
bool mapLibraries(const std::string& libraries) {
  DIR* directory = ::opendir(libraries.c_str());
  if (directory == nullptr) return false;
  bool mapped = true;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = libraries + "/" + entry->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      mapped = false;
      break;
    }
    for (int i = 0; i < kMappingsPerLibrary; ++i) {
      if (::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) mapped = false;
    }
    ::close(fd);
  }
  ::closedir(directory);
  return mapped;
}

// A mount namespace of the calling process's own, with a tmpfs over a
// private directory and kNamespaceMounts more below it. Nothing of it
// propagates back, and all of it goes with the process.
bool ownMounts(int serial) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const std::string base = "/tmp/bench-crowd-mounts-" + std::to_string(serial);
  ::mkdir(base.c_str(), 0700);
  if (::mount("bench-crowd", base.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  for (int i = 0; i < kNamespaceMounts; ++i) {
    const std::string point = base + "/" + std::to_string(i);
    if (::mkdir(point.c_str(), 0700) != 0 ||
        ::mount("bench-crowd", point.c_str(), "tmpfs", 0, "size=4k") != 0) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void child(const std::string& kind, const std::string& libraries, int serial,
                        int ready) {
  for (int i = 0; i < kExtraDescriptors; ++i) ::open("/dev/null", O_RDONLY);
  bool ok = true;
  if (kind == "device" || kind == "apps") ok = mapLibraries(libraries);
  if (kind == "apps" && ok) ok = ownMounts(serial);
  if (kind != "sleep") {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStack);
    for (int i = 1; i < kThreads && ok; ++i) {
      pthread_t thread;
      ok = pthread_create(&thread, &attributes, idle, nullptr) == 0;
    }
  }
  const char answer = ok ? '1' : '0';
  if (::write(ready, &answer, 1) != 1) ::_exit(1);
  ::close(ready);
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_crowd sleep|threads|device|apps N PIDFILE [LIBDIR]\n");
    return 64;
  }
  const std::string kind = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string libraries = argc > 4 ? argv[4] : "";
  std::vector<pid_t> pids;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      ok = false;
      break;
    }
    if (pid == 0) {
      ::close(ready[0]);
      child(kind, libraries, i, ready[1]);
    }
    ::close(ready[1]);
    char answer = '0';
    ok = ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
    pids.push_back(pid);
  }
  FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr) return 1;
  for (const pid_t pid : pids) std::fprintf(out, "%d\n", static_cast<int>(pid));
  std::fclose(out);
  if (!ok) std::fprintf(stderr, "bench_crowd: could not start %d %s processes\n", count, argv[1]);
  // Reaps the processes as the benchmark ends them.
  while (::wait(nullptr) > 0) {
  }
  return ok ? 0 : 1;
}
