// The tool as a device's shell user runs it on a user build: uid 2000 with
// group readproc, /proc mounted hidepid=2,gid=3009, other users' processes
// running whose entries it cannot read. Without --kernel-proof every such
// process may hold anything, so nothing is removed; with it, the write lease
// proves a regular file free, while what the scan or the lease does find
// still keeps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/receipt_names.h"
#include "tests/support/device_shell.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/references.h"
#include "tests/support/report_reader.h"

namespace {

using device_artifact_lifecycle::ManifestEntry;
using device_artifact_lifecycle::Report;
using tarnwick_test::CommandResult;
using tarnwick_test::DeviceShell;
using tarnwick_test::kShellUid;
using tarnwick_test::kSystemUid;
using tarnwick_test::readReport;
using tarnwick_test::rowFor;

constexpr char kKernelProof[] = "--kernel-proof";
constexpr char kEvidence[] = "session 7 finished";
constexpr char kUnreadable[] = "live process descriptors unavailable";
constexpr char kOpenElsewhere[] = "open file description elsewhere";
// What a removal that lost its lease on the way says.
constexpr char kLeaseBroken[] = "write lease broken by another open";
constexpr char kNotRemoved[] = "artifact changed, remained nonempty, or removal was not durable";
constexpr std::size_t kIdleBytes = 65536;

bool openFor(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NOFOLLOW) >= 0;
}

// Why a device shell cannot run here, or empty when it can.
std::string unavailableHere() {
  // The shell mounts over /proc, which only a namespace of the test's own
  // may see.
  if (::getpid() != 1) return "the device shell runs only as process 1 of a private PID namespace";
  const CommandResult probe = tarnwick_test::runProgram("setpriv", [] {
    std::vector<std::string> args = DeviceShell::asShell();
    args.erase(args.begin());
    args.push_back("true");
    return args;
  }());
  if (probe.status != 0) return "setpriv cannot run a program as uid 2000: " + probe.err;
  // Only a write lease keeps a file that nothing but a descriptor in flight
  // holds: an emulator that does not pass leases through lets it go.
  if (!tarnwick_test::toolRunner().empty()) {
    tarnwick_test::Scene scene;
    const std::string path = scene.file("in-flight.apk", "package bytes");
    scene.hold(path, tarnwick_test::Scene::Hold::kInFlight);
    scene.run("apply", {tarnwick_test::retiredEntry(path, kEvidence)});
    if (!tarnwick_test::exists(path)) {
      return tarnwick_test::toolRunner() + " does not pass write leases through to the tool";
    }
  }
  return "";
}

struct Case {
  const char* name;
  // Builds the artifact and what holds it; returns its path.
  std::function<std::string(DeviceShell&)> build;
  // The row's reason without and with --kernel-proof; null for a removal.
  const char* without;
  const char* with;
};

const Case kCases[] = {
    {"an idle file while another user's process runs",
     [](DeviceShell& s) { return s.file("idle.apk", std::string(kIdleBytes, 'p')); }, kUnreadable,
     nullptr},
    {"a file that another user's process holds open",
     [](DeviceShell& s) {
       const std::string path = s.file("open.apk", "package bytes");
       s.start(kSystemUid, [path] { return openFor(path, O_RDONLY); });
       return path;
     },
     kUnreadable, kOpenElsewhere},
    {"a file that another user's process mapped and closed",
     [](DeviceShell& s) {
       const std::string path = s.file("mapped.so", "library bytes");
       s.start(kSystemUid, [path] { return tarnwick_test::mapFile(path); });
       return path;
     },
     kUnreadable, kOpenElsewhere},
    {"a file that another user's process runs",
     [](DeviceShell& s) {
       const std::string path = s.program("sleeper", "/bin/sleep");
       s.start(
           kSystemUid,
           [path] {
             ::execl(path.c_str(), "sleeper", "1000", static_cast<char*>(nullptr));
             return false;
           },
           tarnwick_test::HelperProcess::Kind::kExec);
       return path;
     },
     kUnreadable, kOpenElsewhere},
    {"an empty directory while another user's process runs",
     [](DeviceShell& s) { return s.directory("empty"); }, kUnreadable, kUnreadable},
    {"a directory that is another user's working directory",
     [](DeviceShell& s) {
       const std::string path = s.directory("session");
       s.start(kSystemUid, [path] { return ::chdir(path.c_str()) == 0; });
       return path;
     },
     kUnreadable, kUnreadable},
    {"a file that a process of the shell user holds with O_PATH",
     [](DeviceShell& s) {
       const std::string path = s.file("path.apk", "package bytes");
       s.start(kShellUid, [path] { return openFor(path, O_PATH); });
       return path;
     },
     kUnreadable, "live process file descriptor"},
};

// The receipt of an artifact whose owner has ended: this boot, no process.
std::string endedReceipt(const std::string& path) {
  tarnwick_test::Owner owner;
  owner.boot = tarnwick_test::currentBoot();
  return tarnwick_test::receiptRecord(tarnwick_test::retiredEntry(path, "").identity, owner);
}

// Builds every case in one shell: an unrelated process of another user,
// the artifacts and their holders, and for reconcile a receipt for each.
std::vector<std::string> buildCases(DeviceShell& shell, bool receipts) {
  shell.start(kSystemUid, [] { return true; });
  std::vector<std::string> paths;
  for (const Case& c : kCases) {
    paths.push_back(c.build(shell));
    if (receipts) {
      char tag[8];
      std::snprintf(tag, sizeof tag, "case%02zu", paths.size());
      shell.receipt(std::string("lease-") + tag + ".json", endedReceipt(paths.back()));
    }
  }
  return paths;
}

// Checks each case's row: kept with the expected reason, or deleted.
void expectRows(const CommandResult& result, const std::vector<std::string>& paths, bool proof,
                const char* deletedReason) {
  // Every row is settled: kept for a use, or deleted.
  EXPECT_EQ(result.status, 0) << result.err;
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out << result.err;
  EXPECT_TRUE(report.complete);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const char* const reason = proof ? c.with : c.without;
    const device_artifact_lifecycle::Item* row = rowFor(report, paths[i]);
    ASSERT_NE(row, nullptr) << result.out;
    EXPECT_EQ(row->disposition, reason == nullptr ? "deleted" : "active-required");
    EXPECT_EQ(row->reason, reason == nullptr ? deletedReason : reason);
    EXPECT_EQ(tarnwick_test::exists(paths[i]), reason != nullptr);
  }
}

class KernelProof : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = unavailableHere();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

// scan with the option reports what apply with it does; without it, apply
// keeps everything while processes of other users run.
TEST_F(KernelProof, ApplyAsTheShellUser) {
  DeviceShell shell;
  const std::vector<std::string> paths = buildCases(shell, false);
  std::vector<ManifestEntry> manifest;
  for (const std::string& path : paths) {
    manifest.push_back(tarnwick_test::retiredEntry(path, kEvidence));
  }

  CommandResult result = shell.apply("apply", manifest);
  EXPECT_EQ(result.err, "");
  expectRows(result, paths, false, kEvidence);

  result = shell.apply("scan", manifest, {kKernelProof});
  EXPECT_EQ(result.status, 0) << result.err;
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  const device_artifact_lifecycle::Item* idle = rowFor(report, paths[0]);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->disposition, "recovery-pending");
  EXPECT_EQ(idle->reason, "verified retired artifact; deletion not requested");
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const device_artifact_lifecycle::Item* row = rowFor(report, paths[i]);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->reason, kCases[i].with) << kCases[i].name;
  }

  result = shell.apply("apply", manifest, {kKernelProof});
  EXPECT_EQ(result.err, "");
  expectRows(result, paths, true, kEvidence);
  EXPECT_EQ(tarnwick_test::rootEntries(shell.receiptRoot()), std::vector<std::string>{});
}

TEST_F(KernelProof, ReconcileOfEndedOwnersAsTheShellUser) {
  DeviceShell shell;
  const std::vector<std::string> paths = buildCases(shell, true);
  CommandResult result = shell.reconcile();
  EXPECT_EQ(result.err, "");
  expectRows(result, paths, false, "orphan operation reconciled");

  result = shell.reconcile({kKernelProof});
  EXPECT_EQ(result.err, "");
  expectRows(result, paths, true, "orphan operation reconciled");
}

// An open by another user while the removal holds the file's lease breaks
// it: the removal stops at its next step and gives the lease up, so the
// opener waits for that one step (here a move held back by strace), not for
// the kernel's lease break time.
TEST_F(KernelProof, AnOpenDuringTheRemovalKeepsTheFile) {
  constexpr auto kMoveDelay = std::chrono::seconds(4);
  constexpr auto kWaitBound = std::chrono::seconds(15);
  constexpr auto kPoll = std::chrono::milliseconds(5);
  for (const bool reconcile : {false, true}) {
    SCOPED_TRACE(reconcile ? "reconcile" : "apply");
    DeviceShell shell;
    shell.start(kSystemUid, [] { return true; });
    const std::string path = shell.file("pushed.apk", std::string(kIdleBytes, 'q'));
    const std::vector manifest = {tarnwick_test::retiredEntry(path, kEvidence)};
    if (reconcile) shell.receipt("lease-held01.json", endedReceipt(path));
    const std::vector<std::string> slowMove = {
        "strace",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=renameat2",
        "-e",
        "inject=renameat2:delay_enter=" + std::to_string(kMoveDelay.count()) + "s"};
    CommandResult result;
    std::thread tool([&] {
      result = reconcile ? shell.reconcile({kKernelProof}, slowMove)
                         : shell.apply("apply", manifest, {kKernelProof}, slowMove);
    });
    // The reap record is written just before the move.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    bool moving = false;
    while (!moving && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : tarnwick_test::rootEntries(shell.receiptRoot())) {
        moving = moving || device_artifact_lifecycle::classifyEntry(name) ==
                               device_artifact_lifecycle::EntryKind::kReapRecord;
      }
      if (!moving) std::this_thread::sleep_for(kPoll);
    }
    const auto opening = std::chrono::steady_clock::now();
    if (moving) shell.start(kSystemUid, [path] { return openFor(path, O_RDONLY); });
    const auto waited = std::chrono::steady_clock::now() - opening;
    tool.join();
    ASSERT_TRUE(moving) << "the removal never reached its move: " << result.out << result.err;
    Report report;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out << result.err;
    const device_artifact_lifecycle::Item* row = rowFor(report, path);
    ASSERT_NE(row, nullptr) << result.out;
    // The opener may also come just before the step that checks the lease
    // ahead of the move.
    std::printf("the opener waited %lld ms; the removal said \"%s\"\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                row->reason.c_str());
    EXPECT_LT(waited, kWaitBound);
    EXPECT_EQ(row->disposition, "recovery-pending");
    EXPECT_TRUE(row->reason == kNotRemoved || row->reason == kLeaseBroken) << row->reason;
    EXPECT_TRUE(tarnwick_test::exists(path));
  }
}

// The usual shell loop of a device script, run as the same user on the
// same shell: fuser cannot see another user's descriptors, so the loop
// removes a file that a process of another user still reads. The tool with
// --kernel-proof removes the idle file and keeps the held one.
TEST_F(KernelProof, SideBySideWithTheShellLoop) {
  const char* const loop =
      "for f in \"$@\"; do "
      "[ \"$(sha256sum < \"$f\" | cut -c1-64)\" = \"$(cat \"$f.sha256\")\" ] && "
      "! fuser -s \"$f\" && rm -f \"$f\" && echo \"removed $f\" || echo \"kept $f\"; done";
  struct Outcome {
    bool idleRemoved;
    bool heldRemoved;
  };
  Outcome loopOutcome{};
  Outcome toolOutcome{};
  bool hidden = false;
  for (const bool tool : {false, true}) {
    DeviceShell shell;
    hidden = shell.hidden();
    const std::string idle = shell.file("idle.apk", std::string(kIdleBytes, 'i'));
    const std::string held = shell.file("held.apk", std::string(kIdleBytes, 'h'));
    shell.start(kSystemUid, [held] { return openFor(held, O_RDONLY); });
    if (tool) {
      const CommandResult result = shell.apply("apply",
                                               {tarnwick_test::retiredEntry(idle, kEvidence),
                                                tarnwick_test::retiredEntry(held, kEvidence)},
                                               {kKernelProof});
      EXPECT_EQ(result.err, "");
      toolOutcome = {!tarnwick_test::exists(idle), !tarnwick_test::exists(held)};
      continue;
    }
    for (const std::string& path : {idle, held}) {
      shell.file(path.substr(shell.tmpRoot().size() + 1) + ".sha256",
                 tarnwick_test::retiredEntry(path, "").identity.sha256);
    }
    std::vector<std::string> args = DeviceShell::asShell();
    args.insert(args.end(), {"sh", "-c", loop, "sh", idle, held});
    const std::string program = args.front();
    args.erase(args.begin());
    const CommandResult result = tarnwick_test::runProgram(program, args);
    EXPECT_EQ(result.status, 0) << result.err;
    loopOutcome = {!tarnwick_test::exists(idle), !tarnwick_test::exists(held)};
  }
  const auto shown = [](bool removed) { return removed ? "removed" : "kept"; };
  std::printf(
      "as uid 2000 on %s, held.apk open by uid 1000:\n"
      "  sha256sum, fuser -s, rm:       idle.apk %s, held.apk %s\n"
      "  tarnwick apply --kernel-proof: idle.apk %s, held.apk %s\n",
      hidden ? "/proc hidepid=2,gid=3009" : "the plain /proc", shown(loopOutcome.idleRemoved),
      shown(loopOutcome.heldRemoved), shown(toolOutcome.idleRemoved),
      shown(toolOutcome.heldRemoved));
  EXPECT_TRUE(loopOutcome.idleRemoved);
  EXPECT_TRUE(loopOutcome.heldRemoved);
  EXPECT_TRUE(toolOutcome.idleRemoved);
  EXPECT_FALSE(toolOutcome.heldRemoved);
}

}  // namespace
