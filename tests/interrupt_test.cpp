// A Ctrl-C (SIGINT) or SIGTERM sent to a running command, at points where a
// traced run is held: the command finishes the group of artifacts in hand,
// reports what it did, says "interrupted" and exits 1, and leaves nothing
// that the next run does not settle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/held_run.h"
#include "tests/support/helper_process.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/receipt_scene.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/report_reader.h"
#include "workspace/fd.h"

extern char** environ;

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::ManifestEntry;
using device_artifact_lifecycle::Report;
using tarnwick_test::CommandResult;
using tarnwick_test::exists;
using tarnwick_test::findHoldPoint;
using tarnwick_test::HeldRun;
using tarnwick_test::HelperProcess;
using tarnwick_test::HoldPoint;
using tarnwick_test::readReport;
using tarnwick_test::ReceiptScene;
using tarnwick_test::rootEntries;
using task_workspace::detail::Fd;

constexpr char kInterrupted[] = "interrupted\n";
// One full group of the default size and two more, so that a stop during
// the first group leaves some unreached.
constexpr std::size_t kGroup = device_artifact_lifecycle::kDefaultGroupSize;
constexpr int kArtifacts = static_cast<int>(kGroup) + 2;
// Room in the inventory for all of them.
constexpr char kMaxEntries[] = "1024";

// Where to hold a run: the first call named call whose trace line holds
// every word, and how many artifacts the run has finished by the time it
// stops there.
struct Point {
  const char* name;
  const char* call;
  std::vector<std::string> words;
  std::size_t finished;
  int signal;
};

// The tmp root's listing, the first liveness scan of an artifact, and each
// step of the first group of removals: its first reap record put in place,
// the first move into the quarantine, the first deletion there and the
// first record's removal.
const Point kRemovalPoints[] = {
    {"listing the tmp root", "getdents64", {"/tmp>"}, 0, SIGINT},
    {"reap record written", "renameat", {"reap-", ".json"}, kGroup, SIGINT},
    {"moving into the quarantine", "renameat2", {"reap-", ".file"}, kGroup, SIGINT},
    {"moving into the quarantine, SIGTERM", "renameat2", {"reap-", ".file"}, kGroup, SIGTERM},
    {"deleting in the quarantine", "unlinkat", {"reap-", ".file"}, kGroup, SIGINT},
    {"dropping the reap record", "unlinkat", {"reap-", ".json"}, kGroup, SIGINT},
};

// Runs the tool held at point, sends the point's signal there, and returns
// what it printed.
CommandResult interrupted(const std::vector<std::string>& args, const HoldPoint& point,
                          int signal) {
  HeldRun run(tarnwick_test::toolBinary(), args, point);
  EXPECT_TRUE(run.reached()) << point.call << " #" << point.occurrence;
  EXPECT_TRUE(run.signal(signal));
  return run.finish();
}

HoldPoint holdPointOf(const std::string& trace, const Point& point) {
  const HoldPoint hold = findHoldPoint(trace, point.call, point.words);
  EXPECT_GT(hold.occurrence, 0) << point.name;
  return hold;
}

// The report of an interrupted pass: printed, incomplete, one error line.
Report expectInterrupted(const CommandResult& result) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kInterrupted);
  Report report;
  EXPECT_TRUE(readReport(result.out, &report)) << result.out;
  EXPECT_FALSE(report.complete);
  return report;
}

// Retired files and the apply or scan command line for them.
struct HistoricalRun {
  explicit HistoricalRun(const std::string& command) {
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < kArtifacts; ++i) {
      const std::string path = scene.file("app-" + std::to_string(i) + ".apk", "package bytes");
      entries.push_back(tarnwick_test::retiredEntry(path, "session done"));
      paths.push_back(path);
    }
    const std::string manifest =
        scene.tree().file("manifest.json", tarnwick_test::manifestJson(entries));
    args = {command,         manifest,         "--tmp-root",
            scene.tmpRoot(), "--receipt-root", scene.receiptRoot(),
            "--max-entries", kMaxEntries};
  }

  std::size_t left() const {
    std::size_t count = 0;
    for (const std::string& path : paths) count += exists(path) ? 1 : 0;
    return count;
  }

  tarnwick_test::Scene scene;
  std::vector<std::string> paths;
  std::vector<std::string> args;
};

TEST(Interrupt, ApplyFinishesTheRemovalInHandReportsAndStops) {
  std::string trace;
  {
    const HistoricalRun baseline("apply");
    trace = tarnwick_test::traceOf(tarnwick_test::toolBinary(), baseline.args);
  }
  for (const Point& point : kRemovalPoints) {
    SCOPED_TRACE(point.name);
    HistoricalRun run("apply");
    const Report report =
        expectInterrupted(interrupted(run.args, holdPointOf(trace, point), point.signal));
    EXPECT_EQ(report.items.size(), point.finished);
    EXPECT_EQ(report.deleted, point.finished);
    EXPECT_EQ(run.left(), kArtifacts - point.finished);
    // The removals in hand went all the way: nothing waits in the quarantine.
    EXPECT_EQ(run.scene.receiptLeftovers(), std::vector<std::string>{});

    const CommandResult next = tarnwick_test::runTool(run.args);
    EXPECT_EQ(next.status, 0) << next.err;
    Report settled;
    ASSERT_TRUE(readReport(next.out, &settled)) << next.out;
    EXPECT_TRUE(settled.complete);
    EXPECT_EQ(settled.deleted, kArtifacts - point.finished);
    EXPECT_EQ(run.left(), 0u);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Interrupt, ScanReportsWhatItLookedAtAndChangesNothing) {
  std::string trace;
  {
    const HistoricalRun baseline("scan");
    trace = tarnwick_test::traceOf(tarnwick_test::toolBinary(), baseline.args);
  }
  const Point points[] = {
      {"listing the tmp root", "getdents64", {"/tmp>"}, 0, SIGINT},
      {"first liveness scan", "getdents64", {"</proc>"}, kGroup, SIGTERM},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    HistoricalRun run("scan");
    const Report report =
        expectInterrupted(interrupted(run.args, holdPointOf(trace, point), point.signal));
    EXPECT_EQ(report.items.size(), point.finished);
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(run.left(), static_cast<std::size_t>(kArtifacts));
    EXPECT_FALSE(exists(run.scene.receiptRoot()));
  }
}

// The receipt record name of the i-th artifact: "lease-", six lowercase
// letters and digits, ".json".
std::string tag(int i) {
  char name[] = "lease-abc000.json";
  std::snprintf(name + 9, 4, "%03d", i);
  name[12] = '.';
  return name;
}

// Receipts whose operation has ended, in a receipt root of their own.
struct ReceiptRun {
  ReceiptRun() {
    EXPECT_EQ(::mkdir(scene.receipts().c_str(), 0700), 0);
    tarnwick_test::Owner owner;
    owner.boot = tarnwick_test::currentBoot();  // this boot; the process is gone
    for (int i = 0; i < kArtifacts; ++i) {
      const std::string path =
          scene.tree().file("tmp/app-" + std::to_string(i) + ".apk", "package bytes");
      Identity identity;
      EXPECT_TRUE(device_artifact_lifecycle::inspectIdentity(path, &identity, 1024, nullptr));
      tarnwick_test::writeRecord(scene.receipts(), tag(i),
                                 tarnwick_test::receiptRecord(identity, owner));
    }
    args = {"reconcile",      "--tmp-root",    scene.tmp(), "--receipt-root",
            scene.receipts(), "--max-entries", kMaxEntries};
  }

  ReceiptScene scene;
  std::vector<std::string> args;
};

TEST(Interrupt, ReconcileFinishesTheEntryInHandReportsAndStops) {
  std::string trace;
  {
    const ReceiptRun baseline;
    trace = tarnwick_test::traceOf(tarnwick_test::toolBinary(), baseline.args);
  }
  const Point points[] = {
      {"moving into the quarantine", "renameat2", {"reap-", ".file"}, kGroup, SIGINT},
      {"deleting in the quarantine", "unlinkat", {"reap-", ".file"}, kGroup, SIGTERM},
      {"retiring the receipt", "unlinkat", {"lease-"}, kGroup, SIGINT},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    ReceiptRun run;
    const Report report =
        expectInterrupted(interrupted(run.args, holdPointOf(trace, point), point.signal));
    EXPECT_EQ(report.items.size(), point.finished);
    EXPECT_EQ(report.deleted, point.finished);
    // Only the receipts not yet reached: no reap record, quarantined file
    // or temporary.
    const std::vector<std::string> left = rootEntries(run.scene.receipts());
    EXPECT_EQ(left.size(), kArtifacts - point.finished);
    for (const std::string& name : left) EXPECT_EQ(name.rfind("lease-", 0), 0u) << name;

    const tarnwick_test::ReconcileRun next = run.scene.reconcile();
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.report.deleted, kArtifacts - point.finished);
    EXPECT_EQ(rootEntries(run.scene.receipts()), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
}

std::unique_ptr<HelperProcess> startOwner() {
  auto owner = std::make_unique<HelperProcess>([] { return true; });
  EXPECT_TRUE(owner->ready());
  return owner;
}

// Once the owner has ended, one reconcile pass leaves nothing: whatever an
// interrupted create left was settled.
void expectSettled(const ReceiptScene& scene, std::unique_ptr<HelperProcess> owner) {
  owner.reset();
  const tarnwick_test::ReconcileRun run = scene.reconcile();
  EXPECT_TRUE(run.parsed) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rootEntries(scene.receipts()), std::vector<std::string>{});
  EXPECT_EQ(tarnwick_test::listingOrder(scene.tmp()).size(), 2u);  // "." and ".."
}

// A create that streams from a pipe that the test writes: what a user's
// upload looks like while it waits for more input.
class StreamingCreate {
 public:
  StreamingCreate(const ReceiptScene& scene, const std::string& path, pid_t owner) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read(ends[0]);
    input_.reset(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, capture_.at("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, capture_.at("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string binary = tarnwick_test::receiptBinary();
    const std::vector<std::string> args = {
        binary,           "create",         path,         "--owner",  std::to_string(owner),
        "--receipt-root", scene.receipts(), "--tmp-root", scene.tmp()};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~StreamingCreate() {
    if (pid_ > 0) finish();
  }

  bool write(const std::string& bytes) {
    return ::write(input_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  bool signal(int number) { return ::kill(pid_, number) == 0; }

  CommandResult finish() {
    input_.reset();
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    CommandResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = tarnwick_test::readFile(capture_.at("out"));
    result.err = tarnwick_test::readFile(capture_.at("err"));
    return result;
  }

 private:
  tarnwick_test::TempTree capture_;
  Fd input_;
  pid_t pid_ = -1;
};

TEST(Interrupt, CreateWaitingForInputRemovesWhatItMade) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const ReceiptScene scene;
    auto owner = startOwner();
    const std::string path = scene.tmp() + "/app.apk";
    StreamingCreate create(scene, path, owner->pid());
    ASSERT_TRUE(create.write("first part of the package"));
    // Published and partly written, it now waits for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat status {};
    while (::lstat(path.c_str(), &status) != 0 || status.st_size == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "create published nothing";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(create.signal(signal));
    // The input stays open: the stop needs neither its end nor a second
    // signal.
    const CommandResult result = create.finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kInterrupted);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(rootEntries(scene.receipts()), std::vector<std::string>{});
    expectSettled(scene, std::move(owner));
  }
}

// Create held at a step, with its whole input ready on standard input.
struct CreateCase {
  const char* name;
  HoldPoint point;
  bool lockHeld;  // another run holds the receipt root's lock meanwhile
  int status;
  const char* err;
};

TEST(Interrupt, CreateStopsUntilItsReceiptSaysReady) {
  const CreateCase cases[] = {
      // flock #1 finds the lock held; #2 is the wait's next try.
      {"waiting for the lock", {"flock", 2}, true, 1, kInterrupted},
      {"publishing the file", {"linkat", 1}, false, 1, kInterrupted},
      // The second record write is the receipt in phase "ready": from there
      // the artifact is made.
      {"writing the ready receipt", {"renameat", 2}, false, 0, ""},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiptScene scene;
    auto owner = startOwner();
    const std::string path = scene.tmp() + "/app.apk";
    std::unique_ptr<HelperProcess> holder;
    if (c.lockHeld) {
      ASSERT_EQ(::mkdir(scene.receipts().c_str(), 0700), 0);
      const std::string lock = scene.receipts() + "/.reclaim.lock";
      holder = std::make_unique<HelperProcess>([lock] {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      });
      ASSERT_TRUE(holder->ready());
    }
    CommandResult result;
    {
      HeldRun run(tarnwick_test::receiptBinary(),
                  {"create", path, "--owner", std::to_string(owner->pid()), "--receipt-root",
                   scene.receipts(), "--tmp-root", scene.tmp()},
                  c.point, "package bytes\n");
      ASSERT_TRUE(run.reached());
      ASSERT_TRUE(run.signal(SIGINT));
      result = run.finish();
    }
    holder.reset();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    if (c.status == 0) {
      EXPECT_NE(result.out.find("\"phase\":\"ready\""), std::string::npos) << result.out;
      EXPECT_EQ(tarnwick_test::readFile(path), "package bytes\n");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(rootEntries(scene.receipts()), std::vector<std::string>{});
    }
    expectSettled(scene, std::move(owner));
  }
}

}  // namespace
