// Live reference scans against real helper processes that each test starts
// and ends itself. The test binary runs in its own PID namespace, so the scan
// sees only the test and its helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lifecycle/identity.h"
#include "lifecycle/liveness.h"
#include "tests/support/helper_process.h"
#include "tests/support/kernel_features.h"
#include "tests/support/references.h"
#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::HelperProcess;
using tarnwick_test::holdOpen;
using tarnwick_test::mapFile;
using tarnwick_test::TempTree;

constexpr char kUntouched[] = "untouched";

Identity identityOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return fromStat(path, status);
}

// The scan's answer for path as "reason" or "not referenced".
std::string scan(const std::string& path) {
  std::string reason = kUntouched;
  const bool referenced = liveReference(Options{}, identityOf(path), &reason);
  if (!referenced) return reason == kUntouched ? "not referenced" : "reason changed: " + reason;
  return reason;
}

TEST(LiveReference, UnusedArtifactsAreNotReferenced) {
  TempTree tree;
  // Helpers that hold other things keep the scan busy without matching.
  const std::string other = tree.file("other", "other");
  HelperProcess holder([&] { return holdOpen(other, O_RDONLY) && mapFile(other); });
  ASSERT_TRUE(holder.ready());
  EXPECT_EQ(scan(tree.file("file", "data")), "not referenced");
  EXPECT_EQ(scan(tree.directory("dir")), "not referenced");
}

TEST(LiveReference, OpenDescriptorsAreFound) {
  struct Case {
    const char* name;
    int flags;
    bool directory;
  };
  const Case kCases[] = {
      {"read-only", O_RDONLY, false},
      {"read-write", O_RDWR, false},
      {"write-only append", O_WRONLY | O_APPEND, false},
      {"directory", O_RDONLY | O_DIRECTORY, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string path = c.directory ? tree.directory("artifact") : tree.file("artifact", "x");
    HelperProcess holder([&] { return holdOpen(path, c.flags); });
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(scan(path), "live process file descriptor");
  }
}

TEST(LiveReference, ARenamedArtifactIsFoundByIdentityNotPath) {
  TempTree tree;
  const std::string path = tree.file("artifact", "held");
  const Identity held = identityOf(path);
  HelperProcess holder([&] { return holdOpen(path, O_RDONLY); });
  ASSERT_TRUE(holder.ready());
  ASSERT_EQ(::rename(path.c_str(), tree.at("moved").c_str()), 0);
  tree.file("artifact", "newcomer");

  std::string reason = kUntouched;
  EXPECT_TRUE(liveReference(Options{}, held, &reason));
  EXPECT_EQ(reason, "live process file descriptor");
  EXPECT_EQ(scan(path), "not referenced");
}

TEST(LiveReference, WorkingDirectoryMatchesOnlyTheDirectoryItself) {
  TempTree tree;
  const std::string artifact = tree.directory("artifact");
  const std::string inside = tree.directory("artifact/inside");
  {
    HelperProcess cwd([&] { return ::chdir(artifact.c_str()) == 0; });
    ASSERT_TRUE(cwd.ready());
    EXPECT_EQ(scan(artifact), "live process executable or cwd");
  }
  HelperProcess below([&] { return ::chdir(inside.c_str()) == 0; });
  ASSERT_TRUE(below.ready());
  EXPECT_EQ(scan(artifact), "not referenced");
  EXPECT_EQ(scan(inside), "live process executable or cwd");
}

TEST(LiveReference, AMappedFileIsFoundAfterItsDescriptorIsClosed) {
  TempTree tree;
  const std::string path = tree.file("artifact", "mapped content");
  HelperProcess mapper([&] { return mapFile(path); });
  ASSERT_TRUE(mapper.ready());
  EXPECT_EQ(scan(path), "live process file mapping");
}

TEST(LiveReference, ARunningCopyOfAnExecutableIsFound) {
  TempTree tree;
  const std::string copy = tree.file("sleeper", tarnwick_test::readFile("/bin/sleep"), 0700);
  HelperProcess runner(
      [&] {
        char* const argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("1000"), nullptr};
        ::execv(copy.c_str(), argv);
        return false;
      },
      HelperProcess::Kind::kExec);
  ASSERT_TRUE(runner.ready());
  EXPECT_EQ(scan(copy), "live process executable or cwd");
}

// The kernel shows a process whose main thread has exited with no
// executable, working directory, descriptors or mappings of its own, while
// its remaining threads still hold them.
TEST(LiveReference, ProcessesWhoseMainThreadExitedAreSeenThroughTheirThreads) {
  struct Case {
    const char* name;
    bool directory;
    bool (*hold)(const std::string&);
    const char* expected;
  };
  const Case kCases[] = {
      {"descriptor", false, [](const std::string& p) { return holdOpen(p, O_RDONLY); },
       "live process file descriptor"},
      {"directory descriptor", true,
       [](const std::string& p) { return holdOpen(p, O_RDONLY | O_DIRECTORY); },
       "live process file descriptor"},
      {"working directory", true, [](const std::string& p) { return ::chdir(p.c_str()) == 0; },
       "live process executable or cwd"},
      {"mapping", false, mapFile, "live process file mapping"},
      {"nothing of the artifact", false, [](const std::string&) { return true; }, "not referenced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string path =
        c.directory ? tree.directory("artifact") : tree.file("artifact", "thread data");
    HelperProcess holder([&] { return c.hold(path); }, HelperProcess::Kind::kMainThreadExits);
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(scan(path), c.expected);
  }
}

// Uses that the main thread's links and descriptors do not show: a thread
// with its own descriptor table or directories, a root directory, a
// descriptor in flight. A regular file is decided by its write lease, or
// without one by reading every thread whose table can differ; a directory
// by the threads' own directories and tables.
TEST(LiveReference, UsesHiddenFromTheMainThreadAreFound) {
  using Kind = HelperProcess::Kind;
  struct Case {
    const char* name;
    bool directory;
    Kind kind;
    bool (*use)(const std::string&);
    const char* withLease;
    const char* withoutLease;
  };
  const Case kCases[] = {
      {"thread with its own descriptor table", false, Kind::kSecondThread,
       tarnwick_test::openInOwnTable, "open file description elsewhere",
       "live process file descriptor"},
      // No process holds it: only the lease can tell.
      {"descriptor in flight in a socket message", false, Kind::kPause, tarnwick_test::sendInFlight,
       "open file description elsewhere", "not referenced"},
      {"directory open in a thread's own table", true, Kind::kSecondThread,
       tarnwick_test::openInOwnTable, "live process file descriptor",
       "live process file descriptor"},
      {"thread with its own working directory", true, Kind::kSecondThread,
       tarnwick_test::enterWithOwnDirectories, "live process executable or cwd",
       "live process executable or cwd"},
      {"thread with its own root directory", true, Kind::kSecondThread,
       tarnwick_test::rootWithOwnDirectories, "live process executable or cwd",
       "live process executable or cwd"},
      {"process root directory", true, Kind::kPause, tarnwick_test::changeRoot,
       "live process executable or cwd", "live process executable or cwd"},
      {"thread that uses nothing", false, Kind::kSecondThread,
       [](const std::string&) { return true; }, "not referenced", "not referenced"},
      {"thread with its own directories elsewhere", true, Kind::kSecondThread,
       [](const std::string&) { return tarnwick_test::enterWithOwnDirectories("/"); },
       "not referenced", "not referenced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string path = c.directory ? tree.directory("artifact") : tree.file("artifact", "x");
    HelperProcess helper([&] { return c.use(path); }, c.kind);
    ASSERT_TRUE(helper.ready());
    EXPECT_EQ(scan(path), c.withLease);
    // As on a file system without leases.
    ASSERT_TRUE(tarnwick_test::runOnKernel(false, true, [&] {
      EXPECT_EQ(scan(path), c.withoutLease);
    })) << "no seccomp filter";
  }
}

// Runs a command line through the shell; its standard output without the
// final line end, or nothing when it fails.
bool shell(const std::string& command, std::string* out) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (::pclose(pipe) != 0) return false;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (out != nullptr) *out = text;
  return true;
}

// The kernel itself holds a loop device's backing file; no process shows it.
TEST(LiveReference, ALoopDeviceBackingFileIsInUse) {
  TempTree tree;
  const std::string path = tree.file("disk.img", std::string(65536, '\0'));
  std::string device;
  if (!shell("losetup --find --show " + path + " 2>/dev/null", &device) || device.empty()) {
    GTEST_SKIP() << "no loop device can be attached on this machine (losetup failed)";
  }
  const std::string withDevice = scan(path);
  const bool detached = shell("losetup --detach " + device, nullptr);
  EXPECT_EQ(withDevice, "open file description elsewhere");
  ASSERT_TRUE(detached) << device;
}

}  // namespace
}  // namespace device_artifact_lifecycle
