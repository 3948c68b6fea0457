// Passes that settle their artifacts in groups decide and remove exactly as
// passes that settle them one at a time: the same rows in the same order,
// and the same trees afterwards, on randomised scenes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/lease.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/removal_group.h"
#include "tests/support/command.h"
#include "tests/support/held_run.h"
#include "tests/support/historical_scene.h"
#include "tests/support/identities.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/report_reader.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"
#include "workspace/walk.h"

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::ManifestEntry;
using device_artifact_lifecycle::Options;
using device_artifact_lifecycle::Report;
using tarnwick_test::Scene;
using task_workspace::detail::Fd;

// What a scene settles into, line by line, with the paths made relative to
// its tree so that two scenes built alike compare equal: whether the pass
// succeeded, its rows, counters and completeness, the tmp root's entries
// (a file with its content) and the receipt root's names.
using Outcome = std::vector<std::string>;

std::string relative(const std::string& path, const std::string& base) {
  return path.compare(0, base.size(), base) == 0 ? path.substr(base.size()) : path;
}

// Every entry below directory, with its type and a regular file's content,
// in sorted order.
void listTree(const std::string& directory, const std::string& base,
              std::vector<std::string>* out) {
  std::vector<std::string> found;
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      found.push_back(relative(path, base) + "/");
      listTree(path, base, &found);
    } else {
      found.push_back(relative(path, base) + "=" + tarnwick_test::readFile(path));
    }
  }
  ::closedir(stream);
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
}

Outcome outcomeOf(bool passed, const Report& report, const Scene& scene) {
  Outcome outcome = {passed ? "passed" : "failed"};
  const std::string base = scene.tree().path();
  for (const auto& item : report.items) {
    outcome.push_back(relative(item.identity.path, base) + "|" + item.disposition + "|" +
                      item.reason + "|" + std::to_string(item.identity.bytes) + "|" +
                      item.identity.sha256 + "|" + (item.identity.directory ? "d" : "f"));
  }
  outcome.push_back(std::to_string(report.deleted) + " " + std::to_string(report.activeRequired) +
                    " " + std::to_string(report.recoveryPending) + " " +
                    std::to_string(report.unknown) + (report.complete ? " complete" : ""));
  listTree(scene.tmpRoot(), base, &outcome);
  for (const std::string& name : tarnwick_test::rootEntries(scene.receiptRoot())) {
    // Reap records and quarantine entries carry drawn names.
    outcome.push_back(name.rfind("reap-", 0) == 0 ? "reap-" : name);
  }
  return outcome;
}

// A receipt record name with a tag made from i.
std::string receiptName(std::size_t i) {
  std::string tag = "000000";
  for (std::size_t at = tag.size(); at-- > 0 && i > 0; i /= 36) {
    tag[at] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
  }
  return "lease-" + tag + ".json";
}

// A randomised scene drawn from a seed: nested directories, some left
// empty, files of a few sizes; per artifact a fate (retired, unlisted, not
// retired, changed after it was recorded, protected, held by a process,
// listed twice), and a hash budget that may run out.
class RandomScene {
 public:
  RandomScene(unsigned seed, bool receipts) : random_(seed), receipts_(receipts) {
    if (receipts_) scene_.tree().directory("receipts", 0700);
    const int directories = pick(2, 6);
    std::vector<std::string> places = {""};
    for (int i = 0; i < directories; ++i) {
      const std::string parent = places[pick(0, static_cast<int>(places.size()) - 1)];
      const std::string name = parent + "d" + std::to_string(i) + "/";
      scene_.directory(name.substr(0, name.size() - 1));
      places.push_back(name);
      if (pick(0, 1) == 0) settle(scene_.at(name.substr(0, name.size() - 1)));
    }
    const int files = pick(8, 40);
    for (int i = 0; i < files; ++i) {
      const std::string where = places[pick(0, static_cast<int>(places.size()) - 1)];
      const std::string content(static_cast<std::size_t>(pick(0, 3) * 700), 'a' + (i % 26));
      settle(scene_.file(where + "f" + std::to_string(i), content));
    }
    options_.tmpRoot = scene_.tmpRoot();
    options_.receiptRoot = scene_.receiptRoot();
    if (pick(0, 2) == 0) options_.maxBytes = static_cast<std::uint64_t>(pick(0, 20000));
  }

  Outcome run(std::size_t groupSize) {
    options_.groupSize = groupSize;
    Report report;
    const bool passed =
        receipts_ ? device_artifact_lifecycle::reconcileOwnedArtifacts(options_, &report, nullptr)
                  : device_artifact_lifecycle::reconcileHistorical(options_, entries_, true,
                                                                   &report, nullptr);
    return outcomeOf(passed, report, scene_);
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Gives the artifact at path its fate.
  void settle(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    const bool file = S_ISREG(status.st_mode);
    switch (pick(0, 9)) {
      case 0:
        return;  // unlisted
      case 1:
        options_.protect.push_back(path);
        break;
      case 2:
        if (file) scene_.hold(path, Scene::Hold::kDescriptor);
        break;
      case 3:
        if (!receipts_) {
          ManifestEntry entry = tarnwick_test::retiredEntry(path, "evidence");
          entry.retired = false;
          entries_.push_back(entry);
          return;
        }
        break;
      case 4:
        // Listed twice: a second receipt for the path, or (rarely) a second
        // manifest entry, which fails the whole historical pass.
        if (receipts_ || pick(0, 3) == 0) record(path);
        break;
      default:
        break;
    }
    record(path);
    if (file && pick(0, 7) == 0) {
      // Changed in place after it was recorded: a replacement would free the
      // recorded inode number for another artifact of the scene, which may
      // or may not get it.
      const Fd changed(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      EXPECT_EQ(::pwrite(changed.get(), "Z", 1, 0), 1);
    }
  }

  void record(const std::string& path) {
    if (!receipts_) {
      entries_.push_back(tarnwick_test::retiredEntry(path, "evidence"));
      return;
    }
    tarnwick_test::Owner owner;
    owner.boot = tarnwick_test::currentBoot();
    tarnwick_test::writeRecord(
        scene_.receiptRoot(), receiptName(++receiptCount_),
        tarnwick_test::receiptRecord(tarnwick_test::inspectedIdentity(path), owner));
  }

  std::mt19937 random_;
  bool receipts_;
  Scene scene_;
  Options options_;
  std::vector<ManifestEntry> entries_;
  std::size_t receiptCount_ = 0;
};

// Limits the descriptors of this process while it exists.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// The lines of one outcome that the other lacks, each marked with the side
// it is on; empty when they are equal.
std::string difference(const Outcome& grouped, const Outcome& alone) {
  std::string text;
  const std::size_t lines = std::max(grouped.size(), alone.size());
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string a = i < grouped.size() ? grouped[i].substr(0, 160) : "";
    const std::string b = i < alone.size() ? alone[i].substr(0, 160) : "";
    if (a != b) text += "grouped: " + a + "\n  alone: " + b + "\n";
  }
  return text;
}

// One scene per seed and group size, built alike: groups of one are the
// reference.
void expectGroupsChangeNothing(bool receipts) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome alone = RandomScene(seed, receipts).run(1);
    EXPECT_EQ(difference(RandomScene(seed, receipts).run(3), alone), "");
    EXPECT_EQ(
        difference(RandomScene(seed, receipts).run(device_artifact_lifecycle::kDefaultGroupSize),
                   alone),
        "");
    {
      // Room for a few artifacts per group only.
      RandomScene scene(seed, receipts);
      const DescriptorLimit limit(64);
      EXPECT_EQ(difference(scene.run(device_artifact_lifecycle::kDefaultGroupSize), alone), "");
    }
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Grouping, HistoricalPassesSettleAsOneAtATime) {
  expectGroupsChangeNothing(false);
}

TEST(Grouping, ReconcilePassesSettleAsOneAtATime) {
  expectGroupsChangeNothing(true);
}

TEST(Grouping, TheDescriptorLimitBoundsGroups) {
  Options options;
  const std::size_t unlimited = device_artifact_lifecycle::groupCapacity(options);
  EXPECT_EQ(unlimited, options.groupSize);
  {
    const DescriptorLimit limit(64);
    const std::size_t bounded = device_artifact_lifecycle::groupCapacity(options);
    EXPECT_GE(bounded, 1u);
    EXPECT_LT(bounded, options.groupSize);
  }
  {
    const DescriptorLimit limit(8);
    EXPECT_EQ(device_artifact_lifecycle::groupCapacity(options), 1u);
  }
  options.groupSize = 0;
  EXPECT_EQ(device_artifact_lifecycle::groupCapacity(options), 1u);
}

// A group of three files where one fails a check of its own: the other two
// go, the one stays with the reason a removal of it alone gives.
TEST(Grouping, OneFailingArtifactLeavesTheOthersToGo) {
  enum class Fault { kChanged, kSecondLink, kHeld, kProtected };
  struct Case {
    const char* name;
    Fault fault;
    const char* reason;
  };
  const Case kCases[] = {
      {"content changed", Fault::kChanged, "file identity changed"},
      {"second link", Fault::kSecondLink, "file identity changed"},
      {"held by a process", Fault::kHeld, "live process file descriptor"},
      {"protected", Fault::kProtected, "current binding or recovery reference"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Options options;
    options.tmpRoot = scene.tmpRoot();
    options.receiptRoot = scene.receiptRoot();
    std::vector<std::string> paths;
    std::vector<Identity> identities;
    for (int i = 0; i < 3; ++i) {
      paths.push_back(scene.file("f" + std::to_string(i), "bytes " + std::to_string(i)));
      identities.push_back(tarnwick_test::inspectedIdentity(paths.back()));
    }
    const std::string& faulty = paths[1];
    switch (c.fault) {
      case Fault::kChanged:
        scene.file("f1", "BYTES 1");
        break;
      case Fault::kSecondLink:
        ASSERT_EQ(::link(faulty.c_str(), scene.at("second").c_str()), 0);
        break;
      case Fault::kHeld:
        scene.hold(faulty, Scene::Hold::kDescriptor);
        break;
      case Fault::kProtected:
        options.protect.push_back(faulty);
        break;
    }
    std::vector<Fd> parents;
    device_artifact_lifecycle::RemovalGroup group(options,
                                                  device_artifact_lifecycle::Lock::kTakeOwn);
    for (const Identity& identity : identities) {
      std::string name;
      parents.emplace_back(task_workspace::detail::openParent(identity.path, &name));
      group.add(identity, parents.back().get(), name, device_artifact_lifecycle::Digest::kCompare);
    }
    group.run();
    EXPECT_TRUE(group.removed(0));
    EXPECT_FALSE(group.removed(1));
    EXPECT_EQ(group.reason(1), c.reason);
    EXPECT_TRUE(group.removed(2));
    EXPECT_FALSE(tarnwick_test::exists(paths[0]));
    EXPECT_TRUE(tarnwick_test::exists(faulty));
    EXPECT_FALSE(tarnwick_test::exists(paths[2]));
    EXPECT_EQ(scene.receiptLeftovers(), std::vector<std::string>{});
  }
}

// An open of a leased file waits on the break; the holder gives the lease
// up as soon as it asks for breaks, without waiting for its next check.
TEST(Grouping, ABrokenLeaseIsGivenUpWhenAskedFor) {
  const tarnwick_test::TempTree tree;
  const std::string path = tree.file("leased", "bytes");
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(device_artifact_lifecycle::takeWriteLease(file.get()),
            device_artifact_lifecycle::LeaseState::kHeld);
  const pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  // The break shows before the opener gets through; the deadline is for a
  // broken kernel, not a measure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (device_artifact_lifecycle::heldLeaseState(file.get()) ==
             device_artifact_lifecycle::LeaseState::kHeld &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(opener, &status, WNOHANG), 0) << "the opener did not wait on the lease";
  // Breaking for a reader, the lease reads as a read lease until it goes.
  EXPECT_EQ(::fcntl(file.get(), F_GETLEASE), F_RDLCK);
  device_artifact_lifecycle::releaseBrokenLeases();
  EXPECT_EQ(::fcntl(file.get(), F_GETLEASE), F_UNLCK);
  ASSERT_EQ(::waitpid(opener, &status, 0), opener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two retired files and the apply command line for them.
struct TwoFiles {
  TwoFiles() {
    const std::vector<ManifestEntry> entries = {
        tarnwick_test::retiredEntry(scene.file("a", "first bytes"), "done"),
        tarnwick_test::retiredEntry(scene.file("b", "second bytes"), "done")};
    const std::string manifest =
        scene.tree().file("manifest.json", tarnwick_test::manifestJson(entries));
    args = {"apply",         manifest,         "--tmp-root",
            scene.tmpRoot(), "--receipt-root", scene.receiptRoot()};
  }

  Scene scene;
  std::vector<std::string> args;
};

// The open of the pass's own inspection of name.
tarnwick_test::HoldPoint inspectionOf(const std::string& trace, const std::string& name) {
  return tarnwick_test::findHoldPoint(trace, "openat", {"\"" + name + "\"", "O_NONBLOCK"});
}

// A file leased by the pass is opened while the pass hashes the next one of
// its group. The pass gives that lease up when it next asks for breaks,
// right after that hash: the opener gets through while the pass is still
// held on its way to the group's liveness scan, and the file is refused.
TEST(Grouping, AnOpenerOfALeasedFileGoesOnWhileTheGroupWorks) {
  std::string trace;
  {
    const TwoFiles baseline;
    trace = tarnwick_test::traceOf(tarnwick_test::toolBinary(), baseline.args);
  }
  tarnwick_test::HoldPoint first = inspectionOf(trace, "a");
  tarnwick_test::HoldPoint second = inspectionOf(trace, "b");
  std::string leased = "a";
  if (second.occurrence < first.occurrence) {
    std::swap(first, second);
    leased = "b";
  }
  const tarnwick_test::HoldPoint scan =
      tarnwick_test::findHoldPoint(trace, "getdents64", {"</proc>"});
  ASSERT_GT(first.occurrence, 0);
  ASSERT_GT(scan.occurrence, 0);

  const TwoFiles run;
  tarnwick_test::HeldRun held(tarnwick_test::toolBinary(), run.args, {second, scan});
  ASSERT_TRUE(held.reached(0));
  const std::string path = run.scene.at(leased);
  const pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  // The opener waits on the lease once it is breaking; the deadline is for
  // a broken kernel, not a measure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tarnwick_test::readFile("/proc/locks").find("BREAK") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(held.reached(1));
  int status = 0;
  ASSERT_EQ(::waitpid(opener, &status, 0), opener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(held.holding(1)) << "the opener got through only once the pass had moved on";

  const tarnwick_test::CommandResult result = held.finish();
  Report report;
  ASSERT_TRUE(tarnwick_test::readReport(result.out, &report)) << result.out << result.err;
  ASSERT_EQ(report.items.size(), 2u);
  for (const auto& item : report.items) {
    if (item.identity.path == path) {
      EXPECT_EQ(item.disposition, "active-required");
      EXPECT_EQ(item.reason, "write lease broken by another open");
    } else {
      EXPECT_EQ(item.disposition, "deleted");
    }
  }
  EXPECT_TRUE(tarnwick_test::exists(path));
}

}  // namespace
