// The check of a group of artifacts against the checks of each alone: real
// holder processes (descriptors, directories, mappings, threads with tables
// of their own, descriptors in flight), leases held, refused and unavailable,
// with and without kernel proof; and fake process trees for evidence that
// cannot be read and for the bounds. The test binary runs in its own PID
// namespace, so the scans see only the test and its helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/lease.h"
#include "lifecycle/liveness.h"
#include "tests/support/descriptors.h"
#include "tests/support/helper_process.h"
#include "tests/support/kernel_features.h"
#include "tests/support/references.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tmpfs.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::HelperProcess;
using tarnwick_test::holdOpen;
using tarnwick_test::mapFile;
using tarnwick_test::TempTree;
using task_workspace::detail::Fd;
using Kind = HelperProcess::Kind;

constexpr char kNone[] = "";
constexpr char kDescriptor[] = "live process file descriptor";
constexpr char kCwd[] = "live process executable or cwd";
constexpr char kMapping[] = "live process file mapping";
constexpr char kElsewhere[] = "open file description elsewhere";
constexpr std::size_t kMaxProcesses = 32768;
constexpr std::size_t kMaxDescriptors = 8192;

Identity identityOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return fromStat(path, status);
}

// The answer of the single check that matches each subject; empty for no
// reference.
std::vector<std::string> singles(const Options& options, const std::vector<Subject>& subjects) {
  std::vector<std::string> reasons;
  for (const Subject& subject : subjects) {
    std::string reason;
    if (subject.held.fd >= 0) {
      liveReference(options, *subject.identity, subject.held, &reason);
    } else if (subject.directory >= 0) {
      liveReferenceAt(options, *subject.identity, subject.directory, subject.name, &reason);
    } else {
      liveReference(options, *subject.identity, &reason);
    }
    reasons.push_back(reason);
  }
  return reasons;
}

std::vector<std::string> group(const Options& options, const std::vector<Subject>& subjects) {
  std::vector<std::string> reasons{"stale"};
  liveReferences(options, subjects, &reasons);
  return reasons;
}

// The group's answers equal the single checks' with and without kernel
// proof, on this kernel and (with leases) as on one without leases.
void expectSameAsSingles(Options options, const std::vector<Subject>& subjects,
                         bool withoutLeases) {
  for (const bool kernelProof : {false, true}) {
    SCOPED_TRACE(kernelProof ? "kernel proof" : "no kernel proof");
    options.kernelProof = kernelProof;
    EXPECT_EQ(group(options, subjects), singles(options, subjects));
    if (!withoutLeases) continue;
    ASSERT_TRUE(tarnwick_test::runOnKernel(false, true, [&] {
      SCOPED_TRACE("without leases");
      EXPECT_EQ(group(options, subjects), singles(options, subjects));
    })) << "no seccomp filter";
  }
}

// A descriptor that takes no part in leases, in a thread's own table.
bool pathInOwnTable(const std::string& path) {
  return ::unshare(CLONE_FILES) == 0 && ::open(path.c_str(), O_PATH | O_NOFOLLOW) >= 0;
}

bool nothing(const std::string&) {
  return true;
}

// A lease break tells the holder with SIGIO, whose default ends it.
class LivenessGroup : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ::signal(SIGIO, SIG_IGN); }
  void TearDown() override { ::signal(SIGIO, previous_); }

 private:
  sighandler_t previous_ = SIG_DFL;
};

// How the caller holds an artifact of the group.
enum class Hold {
  kNothing,      // no descriptor: a lease is probed at its path
  kByName,       // no descriptor: a lease is probed at its name in the tree
  kLease,        // its own descriptor with the lease it took
  kWithoutLease  // its own descriptor, no lease to be had
};

TEST_F(LivenessGroup, AnswersEveryArtifactAsItsOwnCheck) {
  struct Case {
    const char* name;
    bool directory;
    Kind kind;
    bool (*use)(const std::string&);
    Hold hold;
    const char* expected;  // with leases, without kernel proof
  };
  const Case kCases[] = {
      {"file open in a process", false, Kind::kPause,
       [](const std::string& p) { return holdOpen(p, O_RDONLY); }, Hold::kNothing, kDescriptor},
      {"directory a process works in", true, Kind::kPause,
       [](const std::string& p) { return ::chdir(p.c_str()) == 0; }, Hold::kNothing, kCwd},
      {"mapped file", false, Kind::kPause, mapFile, Hold::kNothing, kMapping},
      {"file in a thread's own table", false, Kind::kSecondThread, tarnwick_test::openInOwnTable,
       Hold::kNothing, kElsewhere},
      {"O_PATH descriptor in a thread's own table", false, Kind::kSecondThread, pathInOwnTable,
       Hold::kNothing, kDescriptor},
      {"directory in a thread's own table", true, Kind::kSecondThread,
       tarnwick_test::openInOwnTable, Hold::kNothing, kDescriptor},
      {"file in flight in a socket message", false, Kind::kPause, tarnwick_test::sendInFlight,
       Hold::kNothing, kElsewhere},
      {"file of a process whose main thread exited", false, Kind::kMainThreadExits,
       [](const std::string& p) { return holdOpen(p, O_RDONLY); }, Hold::kNothing, kDescriptor},
      {"unused file", false, Kind::kPause, nothing, Hold::kNothing, kNone},
      {"unused directory", true, Kind::kPause, nothing, Hold::kNothing, kNone},
      {"unused file probed by name", false, Kind::kPause, nothing, Hold::kByName, kNone},
      {"unused file under the caller's lease", false, Kind::kPause, nothing, Hold::kLease, kNone},
      {"file open in a process, lease refused", false, Kind::kPause,
       [](const std::string& p) { return holdOpen(p, O_RDONLY); }, Hold::kLease, kDescriptor},
      {"O_PATH descriptor in a thread's own table, lease held", false, Kind::kSecondThread,
       pathInOwnTable, Hold::kLease, kDescriptor},
      {"unused file held without a lease", false, Kind::kPause, nothing, Hold::kWithoutLease,
       kNone},
      {"file open in a process, held without a lease", false, Kind::kPause,
       [](const std::string& p) { return holdOpen(p, O_RDONLY); }, Hold::kWithoutLease,
       kDescriptor},
  };
  TempTree tree;
  const Fd directory(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(directory.get(), 0);
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  std::vector<Identity> identities;
  std::vector<Fd> held;
  held.reserve(std::size(kCases));
  identities.reserve(std::size(kCases));
  std::vector<Subject> subjects;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "artifact" + std::to_string(i);
    const std::string path = c.directory ? tree.directory(name) : tree.file(name, c.name);
    helpers.push_back(std::make_unique<HelperProcess>([&] { return c.use(path); }, c.kind));
    ASSERT_TRUE(helpers.back()->ready());
    identities.push_back(identityOf(path));
  }
  // Only once every helper runs: a helper forked later would hold them too.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    Subject subject;
    subject.identity = &identities[i];
    if (c.hold == Hold::kByName) {
      subject.directory = directory.get();
      subject.name = "artifact" + std::to_string(i);
    }
    if (c.hold == Hold::kLease || c.hold == Hold::kWithoutLease) {
      held.emplace_back(::open(identities[i].path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_GE(held.back().get(), 0);
      subject.held.fd = held.back().get();
      subject.held.taken =
          c.hold == Hold::kLease ? takeWriteLease(subject.held.fd) : LeaseState::kUnavailable;
    }
    subjects.push_back(subject);
    expected.push_back(c.expected);
  }
  Options options;
  EXPECT_EQ(group(options, subjects), expected);
  expectSameAsSingles(options, subjects, true);
  // In another order, each answer stays with its artifact.
  std::vector<Subject> reversed(subjects.rbegin(), subjects.rend());
  std::vector<std::string> answers = group(options, reversed);
  EXPECT_EQ(std::vector<std::string>(answers.rbegin(), answers.rend()), expected);
}

// Every held descriptor of the group is the caller's own and no use; any
// other descriptor the caller has of an artifact is one.
TEST_F(LivenessGroup, EveryHeldDescriptorIsTheCallersOwn) {
  TempTree tree;
  const Identity first = identityOf(tree.file("first", "1"));
  const Identity second = identityOf(tree.file("second", "2"));
  const Fd firstHeld(::open(first.path.c_str(), O_RDONLY | O_CLOEXEC));
  const Fd secondHeld(::open(second.path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(firstHeld.get(), 0);
  ASSERT_GE(secondHeld.get(), 0);
  std::vector<Subject> subjects(2);
  subjects[0].identity = &first;
  subjects[0].held = HeldLease{firstHeld.get(), takeWriteLease(firstHeld.get())};
  subjects[1].identity = &second;
  subjects[1].held = HeldLease{secondHeld.get(), LeaseState::kUnavailable};
  EXPECT_EQ(group(Options{}, subjects), (std::vector<std::string>{kNone, kNone}));
  // Without holding it, the caller's descriptor is a use like any other.
  subjects[1].held = HeldLease{};
  EXPECT_EQ(group(Options{}, subjects), (std::vector<std::string>{kNone, kDescriptor}));
  // So is a second descriptor of a held artifact.
  subjects[1].held = HeldLease{secondHeld.get(), LeaseState::kUnavailable};
  const Fd again(::open(second.path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(again.get(), 0);
  EXPECT_EQ(group(Options{}, subjects), (std::vector<std::string>{kNone, kDescriptor}));
  EXPECT_EQ(group(Options{}, {}), std::vector<std::string>{});
}

std::string statLine(const std::string& pid, const std::string& state) {
  return pid + " (fake) " + state + " 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1234 0 0\n";
}

// A fake process tree under "proc" of a temporary directory, beside twelve
// files and two directories: artifacts for a group.
class FakeGroup {
 public:
  static constexpr std::size_t kFiles = 12;
  static constexpr std::size_t kDirectories = 2;

  FakeGroup() : root_(tree_.directory("proc")) {
    for (std::size_t i = 0; i < kFiles; ++i) {
      paths_.push_back(tree_.file("file" + std::to_string(i), "artifact"));
    }
    for (std::size_t i = 0; i < kDirectories; ++i) {
      paths_.push_back(tree_.directory("dir" + std::to_string(i)));
    }
    identities_.reserve(paths_.size());
    for (const std::string& path : paths_) {
      identities_.push_back(identityOf(path));
      Subject subject;
      subject.identity = &identities_.back();
      subjects_.push_back(subject);
    }
  }

  const TempTree& tree() const { return tree_; }
  const std::string& root() const { return root_; }
  const std::string& file(std::size_t i) const { return paths_[i]; }
  const std::string& directory(std::size_t i) const { return paths_[kFiles + i]; }
  const std::vector<Subject>& subjects() const { return subjects_; }

  // Creates the directory at relative and every missing one above it.
  void directories(const std::string& relative) const {
    for (std::size_t slash = 0; slash != std::string::npos;) {
      slash = relative.find('/', slash + 1);
      const std::string path = tree_.at(relative.substr(0, slash));
      ASSERT_TRUE(::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) << path;
    }
  }

  // A running process (or thread, "PID/task/TID") with an empty descriptor
  // directory and mapping list.
  std::string process(const std::string& pid, const std::string& state = "S") const {
    directories("proc/" + pid + "/fd");
    tree_.file("proc/" + pid + "/stat", statLine(pid, state));
    tree_.file("proc/" + pid + "/maps", "");
    return "proc/" + pid;
  }

  // Mapping lines naming the files first to last.
  std::string mappings(std::size_t first, std::size_t last) const {
    std::string lines;
    for (std::size_t i = first; i <= last; ++i) {
      struct stat status {};
      ::stat(paths_[i].c_str(), &status);
      char line[160];
      std::snprintf(line, sizeof line, "7f0000000000-7f0000001000 r--s 00000000 %x:%x %llu %s\n",
                    major(status.st_dev), minor(status.st_dev),
                    static_cast<unsigned long long>(status.st_ino), paths_[i].c_str());
      lines += line;
    }
    return lines;
  }

 private:
  TempTree tree_;
  std::string root_;
  std::vector<std::string> paths_;
  std::vector<Identity> identities_;
  std::vector<Subject> subjects_;
};

// Fake trees over which the group must give, for every artifact, the same
// first reason as its own check: references in several processes, evidence
// that cannot be read before and after them, an exited main thread, the
// descriptor bound.
TEST_F(LivenessGroup, FirstReasonsOverFakeTrees) {
  struct Case {
    const char* name;
    std::function<void(const FakeGroup&)> build;
  };
  const Case kCases[] = {
      {"references in several processes",
       [](const FakeGroup& g) {
         g.tree().symlink(g.file(0), g.process("5") + "/fd/3");
         g.tree().symlink(g.directory(0), "proc/5/cwd");
         g.tree().file(g.process("6") + "/maps", g.mappings(1, 10));
         g.tree().symlink(g.file(1), "proc/6/fd/4");
         g.tree().symlink(g.file(11), g.process("7") + "/exe");
         g.tree().symlink(g.directory(1), "proc/7/fd/0");
       }},
      {"descriptors and links that cannot be read among references",
       [](const FakeGroup& g) {
         g.tree().file("proc/4", "");
         g.tree().symlink(g.file(0), g.process("5") + "/fd/3");
         g.tree().symlink("cwd", g.process("6") + "/cwd");
         g.tree().symlink(g.directory(0), "proc/6/fd/1");
       }},
      {"a mapping list that cannot be read among references",
       [](const FakeGroup& g) {
         g.tree().symlink(g.file(0), g.process("5") + "/fd/3");
         ::unlink(g.tree().at(g.process("6") + "/maps").c_str());
         g.tree().directory("proc/6/maps");
         g.tree().file(g.process("8") + "/maps", g.mappings(2, 11));
         g.tree().symlink(g.directory(0), "proc/8/fd/1");
       }},
      {"a process whose main thread exited",
       [](const FakeGroup& g) {
         g.process("8", "Z");
         g.tree().symlink(g.file(3), g.process("8/task/9") + "/fd/3");
         g.tree().symlink(g.directory(1), "proc/8/task/9/cwd");
         g.tree().file("proc/8/task/9/maps", g.mappings(4, 11));
         g.directories("proc/8/task/10");
         g.tree().file("proc/8/task/10/fd", "");
       }},
      {"threads whose tables cannot be told from the main thread's",
       [](const FakeGroup& g) {
         g.tree().symlink(g.file(0), g.process("5") + "/fd/3");
         g.process("5/task/6");
         g.tree().symlink(g.file(2), "proc/5/task/6/fd/1");
         g.tree().symlink(g.directory(0), "proc/5/task/6/root");
         g.directories("proc/5/task/7");
         g.tree().file("proc/5/task/7/fd", "");
       }},
      {"the descriptor bound",
       [](const FakeGroup& g) {
         const std::string fd = g.process("7") + "/fd/";
         for (std::size_t i = 0; i <= kMaxDescriptors; ++i) {
           g.tree().symlink(g.file(i % FakeGroup::kFiles), fd + std::to_string(i));
         }
         g.tree().symlink(g.directory(0), g.process("9") + "/fd/0");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeGroup fake;
    c.build(fake);
    Options options;
    options.procRoot = fake.root();
    const std::size_t before = tarnwick_test::openDescriptors();
    expectSameAsSingles(options, fake.subjects(), false);
    EXPECT_EQ(tarnwick_test::openDescriptors(), before);
  }
}

// Each artifact counts the process and thread directories it examines
// against its own bound: one found before the bound keeps its reference,
// one whose scan reaches it answers the bound.
TEST_F(LivenessGroup, EachArtifactCountsItsOwnBound) {
  FakeGroup fake;
  const tarnwick_test::Tmpfs tmpfs(fake.root());
  ASSERT_TRUE(tmpfs.mounted());
  fake.tree().symlink(fake.file(0), fake.process("1") + "/fd/3");
  for (std::size_t i = 2; i <= kMaxProcesses; ++i) {
    fake.directories("proc/1/task/" + std::to_string(i));
  }
  fake.tree().symlink(fake.file(1), fake.process("2") + "/fd/3");
  Options options;
  options.procRoot = fake.root();
  std::vector<std::string> reasons = group(options, fake.subjects());
  EXPECT_EQ(reasons[0], kDescriptor);
  EXPECT_EQ(reasons[FakeGroup::kFiles], "process inventory limit");
  expectSameAsSingles(options, fake.subjects(), false);
}

// A reader that opens an artifact under the caller's lease while a scan is
// under way goes ahead once the scan has left the process it was reading,
// not when the whole scan ends; the artifact then answers as broken. The
// scan is held at the mapping lists of two fake processes, FIFOs that a
// helper thread opens for writing one after the other.
TEST_F(LivenessGroup, ABrokenLeaseIsGivenUpBetweenProcesses) {
  FakeGroup fake;
  for (const char* pid : {"5", "6"}) {
    const std::string maps = fake.tree().at(fake.process(pid) + "/maps");
    ASSERT_EQ(::unlink(maps.c_str()), 0);
    ASSERT_EQ(::mkfifo(maps.c_str(), 0600), 0);
  }
  const Fd held(::open(fake.file(0).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  std::vector<Subject> subjects{fake.subjects()[0]};
  subjects[0].held = HeldLease{held.get(), takeWriteLease(held.get())};
  if (subjects[0].held.taken != LeaseState::kHeld) GTEST_SKIP() << "no write leases here";
  Options options;
  options.procRoot = fake.root();

  // Created after the lease, both threads keep its break signal blocked.
  std::promise<void> opened;
  std::future<void> openedSeen = opened.get_future();
  std::thread reader([&] {
    const Fd file(::open(fake.file(0).c_str(), O_RDONLY | O_CLOEXEC));
    opened.set_value();
  });
  bool wentAhead = false;
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto waiting = [&] { return std::chrono::steady_clock::now() < deadline; };
    // Lets the scan read past the FIFO it is waiting at, whichever process
    // the listing gave it first: the other has no reader yet.
    const auto releaseNext = [&](std::vector<std::string>* fifos) {
      while (!fifos->empty() && waiting()) {
        for (auto fifo = fifos->begin(); fifo != fifos->end(); ++fifo) {
          const int end = ::open(fifo->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (end < 0) continue;
          ::close(end);
          fifos->erase(fifo);
          return;
        }
        std::this_thread::yield();
      }
    };
    std::vector<std::string> fifos{fake.tree().at("proc/5/maps"), fake.tree().at("proc/6/maps")};
    // Once the lease is breaking, the scan may leave the first process.
    while (::fcntl(held.get(), F_GETLEASE) == F_WRLCK && waiting()) std::this_thread::yield();
    releaseNext(&fifos);
    wentAhead = openedSeen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    releaseNext(&fifos);
  });
  std::vector<std::string> reasons;
  liveReferences(options, subjects, &reasons);
  writer.join();
  EXPECT_TRUE(wentAhead) << "the reader waited for the end of the scan";
  EXPECT_EQ(reasons, std::vector<std::string>{"write lease broken by another open"});
  releaseLease(held.get());
  reader.join();
}

}  // namespace
}  // namespace device_artifact_lifecycle
