/*
 * Runs reconciliation over receipts in scratch directories and checks what is reported, deleted
 * and kept. The table cases each adjust a fresh scene, write one receipt from its recorded
 * identity and owner, run reconcileOwnedArtifacts, then compare the report row, the artifact and
 * the receipt root with the expectation. The DecisionSequence tests instead fill a ReconcileState
 * by hand and settle named receipts one by one, because they depend on a chosen order, budget or
 * root descriptor. The last two tests put several receipts into one root and go through the
 * command-line tool. A scene must be in its final state before its receipt is written, since the
 * receipt is built from the scene's fields.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "lifecycle/process.h"
#include "lifecycle/receipts.h"
#include "lifecycle/reconcile.h"
#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/identities.h"
#include "tests/support/read_only_view.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/report_reader.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::currentBoot;
using tarnwick_test::exists;
using tarnwick_test::HelperProcess;
using tarnwick_test::inspectedIdentity;
using tarnwick_test::Owner;
using tarnwick_test::readFile;
using tarnwick_test::ReadOnlyView;
using tarnwick_test::receiptRecord;
using tarnwick_test::rootEntries;
using tarnwick_test::TempTree;
using tarnwick_test::writeRecord;
using task_workspace::detail::Fd;

constexpr char kReceiptName[] = "lease-abc123.json";
constexpr char kContent[] = "package bytes";  // 13 bytes
// sizeof counts the terminating NUL, so this is 14 - 1 = 13, the size that the budget and growth
// cases calculate with.
constexpr std::uint64_t kContentBytes = sizeof kContent - 1;
// Must differ from the id of the running boot: a receipt that carries it counts as left over from
// another boot, so its owner cannot still be running.
constexpr char kEarlierBoot[] = "00000000-0000-4000-8000-000000000000";

// Uses default Options on purpose: a scene may point procRoot at an empty directory, and the start
// time must still come from the real process table. A failed lookup is recorded as a test failure
// and yields 0.
std::uint64_t startOf(pid_t pid) {
  std::uint64_t start = 0;
  EXPECT_TRUE(processStart(Options{}, pid, &start)) << pid;
  return start;
}

// Appends text, keeping the inode.
void append(const std::string& path, const std::string& text) {
  // Without O_CREAT a wrong path fails here instead of creating a new file. The assertions leave
  // only this helper, so a caller that must stop has to check for fatal failures itself.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Rewrites the start of a file in place, keeping its inode and size.
void overwrite(const std::string& path, const std::string& text) {
  // No O_TRUNC, so bytes beyond text survive. Writing "PACKAGE" over "package bytes" gives
  // "PACKAGE bytes", still 13 bytes in the same inode, which leaves the digest as the part of the
  // identity that tells the two apart.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Compares field by field with non-fatal checks, so one run shows every field that differs, each
// tagged with the label of its case.
void expectIdentity(const Identity& actual, const Identity& expected, const std::string& label) {
  EXPECT_EQ(actual.path, expected.path) << label;
  EXPECT_EQ(actual.device, expected.device) << label;
  EXPECT_EQ(actual.inode, expected.inode) << label;
  EXPECT_EQ(actual.bytes, expected.bytes) << label;
  EXPECT_EQ(actual.sha256, expected.sha256) << label;
  EXPECT_EQ(actual.directory, expected.directory) << label;
}

// One receipt root with one artifact under the tmp root and the helper
// processes a case needs.
struct Scene {
  // The starting point is a present, unchanged artifact whose receipt names an owner from an
  // earlier boot. Left as it is, such a receipt is reclaimed, so a case only has to change the one
  // thing it is about.
  Scene() {
    options.tmpRoot = tree.directory("tmp");
    options.receiptRoot = tree.directory("receipts");
    artifact = tree.file("tmp/app.apk", kContent);
    recorded = inspectedIdentity(artifact);
    owner.boot = kEarlierBoot;
  }

  // The scene keeps the process object, so the returned pid belongs to a helper that is held until
  // the scene ends. Readiness is expected before the pid is handed out, because cases read the
  // start time or rely on an open descriptor straight afterwards.
  pid_t helper(std::function<bool()> setup) {
    helpers.push_back(std::make_unique<HelperProcess>(std::move(setup)));
    EXPECT_TRUE(helpers.back()->ready());
    return helpers.back()->pid();
  }

  TempTree tree;
  Options options;
  std::string artifact;
  Identity recorded;            // written into the receipt
  Owner owner;                  // written into the receipt
  std::optional<Identity> row;  // the row's identity when it is not the recorded one
  // Declared last, so the helpers are destroyed before the tree whose files they may hold open.
  std::vector<std::unique_ptr<HelperProcess>> helpers;
};

// One row of the decision table. Setup may change any part of the scene, including which file the
// artifact field names; reason is read only when disposition is not null.
struct Case {
  const char* name;
  std::function<void(Scene&)> setup;
  const char* disposition;  // null: no row
  const char* reason;
  // Judged by the artifact path as setup leaves it, which need not be the recorded path: the
  // missing-directory case records tmp/gone/app.apk while tmp/app.apk is left in place.
  bool artifactStays;
  bool receiptStays;
};

// Rows are independent, since each gets a new Scene. Neighbouring rows often differ in one value
// to pin down a boundary: with a 13-byte artifact, maxBytes 13 lets it be hashed and deleted,
// while 12 leaves file and receipt in place with "hash budget exhausted".
const Case kCases[] = {
    {"boot identity empty in the record", [](Scene& s) { s.owner.boot = ""; }, "recovery-pending",
     "boot identity unavailable", true, true},
    {"current boot identity unreadable",
     [](Scene& s) {
       // The record holds the true boot id, so the outcome can only come from the empty proc
       // directory set next: with nothing to compare the id against, the receipt is kept instead
       // of being taken for an orphan.
       s.owner.boot = currentBoot();
       s.options.procRoot = s.tree.directory("no-proc");
     },
     "recovery-pending", "boot identity unavailable", true, true},
    {"live owner in this boot",
     [](Scene& s) {
       s.owner.boot = currentBoot();
       s.owner.pid = s.helper([] { return true; });
       // Read after the helper has started. Process id and start time together identify one
       // process, so both have to match for the owner to count as alive.
       s.owner.start = startOf(static_cast<pid_t>(s.owner.pid));
     },
     "active-required", "matching live operation owner", true, true},
    {"live owner of a reference, in recovery, kind 3",
     [](Scene& s) {
       // Phase, reference and kind would each give "explicit recovery reference" by themselves, as
       // later rows show. Combined with a running owner the row is active-required, which proves
       // that the owner is judged first.
       s.owner = {"recovery", currentBoot(), "session-7", 0, 0, 3};
       s.owner.pid = s.helper([] { return true; });
       s.owner.start = startOf(static_cast<pid_t>(s.owner.pid));
     },
     "active-required", "matching live operation owner", true, true},
    {"reused process id: another start time",
     [](Scene& s) {
       s.owner.boot = currentBoot();
       s.owner.pid = s.helper([] { return true; });
       // The process id is in use, but the start time is off by one, so the process now running
       // under that id is not the recorded owner.
       s.owner.start = startOf(static_cast<pid_t>(s.owner.pid)) + 1;
     },
     "deleted", "orphan operation reconciled", false, false},
    {"live owner recorded in another boot",
     [](Scene& s) {
       s.owner.pid = s.helper([] { return true; });
       // Process id and start time both match a running process here. The boot stays kEarlierBoot,
       // and that alone makes the match meaningless.
       s.owner.start = startOf(static_cast<pid_t>(s.owner.pid));
     },
     "deleted", "orphan operation reconciled", false, false},
    {"owner gone in this boot", [](Scene& s) { s.owner.boot = currentBoot(); }, "deleted",
     "orphan operation reconciled", false, false},
    {"explicit reference", [](Scene& s) { s.owner.reference = "session-7"; }, "recovery-pending",
     "explicit recovery reference", true, true},
    {"phase recovery", [](Scene& s) { s.owner.phase = "recovery"; }, "recovery-pending",
     "explicit recovery reference", true, true},
    {"kind 3", [](Scene& s) { s.owner.kind = 3; }, "recovery-pending",
     "explicit recovery reference", true, true},
    {"kind 2", [](Scene& s) { s.owner.kind = 2; }, "deleted", "orphan operation reconciled", false,
     false},
    {"pm_active in this boot",
     [](Scene& s) {
       s.owner.phase = "pm_active";
       // The boot decides this case: the same phase with the scene's earlier boot is reclaimed in
       // the next row.
       s.owner.boot = currentBoot();
     },
     "recovery-pending",
     "interrupted PackageManager input needs reboot or operation reconciliation", true, true},
    {"pm_active in another boot", [](Scene& s) { s.owner.phase = "pm_active"; }, "deleted",
     "orphan operation reconciled", false, false},
    {"pm_finished", [](Scene& s) { s.owner.phase = "pm_finished"; }, "deleted",
     "orphan operation reconciled", false, false},
    {"artifact absent inside the tmp root",
     [](Scene& s) { ASSERT_EQ(::unlink(s.artifact.c_str()), 0); }, nullptr, nullptr, false, false},
    {"artifact absent under a missing directory of the tmp root",
     [](Scene& s) { s.recorded.path = s.tree.at("tmp/gone/app.apk"); }, nullptr, nullptr, true,
     false},
    {"artifact absent outside the tmp root",
     [](Scene& s) { s.recorded.path = s.tree.at("elsewhere.apk"); }, "unknown",
     "artifact path unavailable", true, true},
    {"artifact path through a symbolic link",
     [](Scene& s) {
       s.tree.symlink(s.tree.at("tmp"), "tmp/link");
       // The link leads back to tmp, so this path does resolve to the artifact. It is still
       // reported as unavailable, and not treated like an absent file, whose receipt would be
       // dropped without a row.
       s.recorded.path = s.tree.at("tmp/link/app.apk");
     },
     "unknown", "artifact path unavailable", true, true},
    {"budget exactly met", [](Scene& s) { s.options.maxBytes = kContentBytes; }, "deleted",
     "orphan operation reconciled", false, false},
    {"budget one byte short", [](Scene& s) { s.options.maxBytes = kContentBytes - 1; },
     "recovery-pending", "hash budget exhausted", true, true},
    {"empty artifact at the smallest budget",
     [](Scene& s) {
       s.tree.file("tmp/app.apk", "");
       // Inspected again because the emptied file no longer has the size and digest that the scene
       // recorded. Zero bytes fit a budget of 1.
       s.recorded = inspectedIdentity(s.artifact);
       s.options.maxBytes = 1;
     },
     "deleted", "orphan operation reconciled", false, false},
    {"protected path", [](Scene& s) { s.options.protect = {s.artifact}; }, "active-required",
     "protected binding", true, true},
    {"protected directory above",
     [](Scene& s) {
       // The first entry matches nothing and the second is a parent directory, so the case needs
       // the whole list to be searched and a protected directory to cover what lies below it.
       s.options.protect = {"/nowhere", s.options.tmpRoot};
     },
     "active-required", "protected binding", true, true},
    {"in use by a live process",
     [](Scene& s) {
       const std::string path = s.artifact;
       // The descriptor is left open on purpose, as it is what should be detected. The helper is
       // not entered as the receipt's owner, so only its open file can keep the artifact.
       s.helper([path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0; });
     },
     "active-required", "live process file descriptor", true, true},
    {"writing, grown since the record",
     [](Scene& s) {
       s.owner.phase = "writing";
       append(s.artifact, " and more");
       Identity working = s.recorded;
       // The appended text has 9 bytes, so the row must show 13 + 9 = 22 bytes and no digest,
       // whereas the receipt still says 13 and carries the old digest. In the writing phase such
       // growth does not block deletion.
       working.bytes = kContentBytes + 9;
       working.sha256.clear();
       s.row = working;
     },
     "deleted", "orphan operation reconciled", false, false},
    {"writing, grown past the budget",
     [](Scene& s) {
       s.owner.phase = "writing";
       append(s.artifact, std::string(100, 'x'));
       // The file now has 13 + 100 = 113 bytes. The recorded 13 would fit into 50, so the refusal
       // shows that the current size is what counts.
       s.options.maxBytes = 50;
       Identity working = s.recorded;
       working.bytes = kContentBytes + 100;
       working.sha256.clear();
       s.row = working;
     },
     "recovery-pending", "hash budget exhausted", true, true},
    {"writing, replaced by another file",
     [](Scene& s) {
       s.owner.phase = "writing";
       s.tree.file("tmp/other", "replacement");
       // Both files exist at the time of the rename, so the replacement surely has another inode.
       // The writing phase tolerates growth, but not a different file under the same name.
       ASSERT_EQ(::rename(s.tree.at("tmp/other").c_str(), s.artifact.c_str()), 0);
     },
     "recovery-pending", "file identity changed", true, true},
    {"ready, content changed at the same size", [](Scene& s) { overwrite(s.artifact, "PACKAGE"); },
     "recovery-pending", "file identity changed", true, true},
    {"ready, grown", [](Scene& s) { append(s.artifact, "!"); }, "recovery-pending",
     "file identity changed", true, true},
    {"a second link to the artifact",
     [](Scene& s) { ASSERT_EQ(::link(s.artifact.c_str(), s.tree.at("tmp/second").c_str()), 0); },
     "recovery-pending", "file identity changed", true, true},
    {"present outside the tmp root",
     [](Scene& s) {
       const std::string outside = s.tree.file("elsewhere.apk", kContent);
       s.recorded = inspectedIdentity(outside);
       // Repointed so that the check for a surviving artifact looks at the file the receipt names,
       // not at the one inside tmp.
       s.artifact = outside;
     },
     "recovery-pending", "outside managed tmp root", true, true},
    {"empty directory",
     [](Scene& s) {
       s.artifact = s.tree.directory("tmp/session");
       s.recorded = inspectedIdentity(s.artifact);
     },
     "deleted", "orphan operation reconciled", false, false},
    {"directory that gained an entry",
     [](Scene& s) {
       s.artifact = s.tree.directory("tmp/session");
       s.recorded = inspectedIdentity(s.artifact);
       // Must come after the inspection: the receipt then describes the directory while it was
       // still empty, and the removal meets an entry it does not expect.
       s.tree.file("tmp/session/late", "x");
     },
     "recovery-pending", "artifact changed, remained nonempty, or removal was not durable", true,
     true},
};

TEST(ReceiptDecision, EveryStepOfTheDecisionInOneTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.setup(s);
    // An ASSERT inside a setup lambda only leaves that lambda. Without this check the decision
    // would run on a half-prepared scene and report misleading mismatches.
    if (::testing::Test::HasFatalFailure()) return;
    writeRecord(s.options.receiptRoot, kReceiptName, receiptRecord(s.recorded, s.owner));
    struct stat before {};
    // lstat looks at the entry itself. Absent artifacts and directories have no content to
    // compare, so they skip the later content check.
    const bool regular = ::lstat(s.artifact.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    // Taken after setup, so an artifact that setup has grown or overwritten is compared with that
    // state and not with kContent.
    const std::string content = regular ? readFile(s.artifact) : "";

    Report report;
    std::string error;
    ASSERT_TRUE(reconcileOwnedArtifacts(s.options, &report, &error)) << error;
    if (c.disposition == nullptr) {
      EXPECT_TRUE(report.items.empty());
      EXPECT_TRUE(report.complete);
    } else {
      ASSERT_EQ(report.items.size(), 1u);
      const Item& item = report.items[0];
      EXPECT_EQ(item.disposition, c.disposition);
      EXPECT_EQ(item.reason, c.reason);
      const Identity expected = s.row ? *s.row : s.recorded;
      expectIdentity(item.identity, expected, c.name);
      if (item.disposition == "deleted") {
        // The total follows the size shown in the row: for the grown file in the writing phase
        // that is 22, not the recorded 13.
        EXPECT_EQ(report.deletedBytes, expected.bytes);
      }
    }
    EXPECT_EQ(exists(s.artifact), c.artifactStays);
    if (c.artifactStays && regular) {
      EXPECT_EQ(readFile(s.artifact), content);
    }
    // Nothing of the removal's own (reap records, quarantine entries,
    // temporaries) is left behind.
    const std::vector<std::string> left = rootEntries(s.options.receiptRoot);
    EXPECT_EQ(left,
              c.receiptStays ? std::vector<std::string>{kReceiptName} : std::vector<std::string>{});

    // A second pass over the same roots must delete nothing more: what was deleted has lost its
    // receipt, and what was kept is still kept for its reason.
    Report again;
    ASSERT_TRUE(reconcileOwnedArtifacts(s.options, &again, &error)) << error;
    for (const Item& item : again.items) EXPECT_NE(item.disposition, "deleted");
  }
}

// Opens the receipt root and runs the decision on each named receipt in the
// given order, as the pass would in that inventory order.
class DecisionSequence : public ::testing::Test {
 protected:
  DecisionSequence() {
    options.tmpRoot = tree.directory("tmp");
    options.receiptRoot = tree.directory("receipts");
  }

  // An orphaned "ready" receipt for a new artifact of bytes bytes.
  std::string receiptFor(const std::string& artifact, std::size_t bytes, const std::string& name) {
    // Zero bytes gives an empty file. The receipt can only be written afterwards, because it
    // records the inode and digest of this very file.
    const std::string path = tree.file("tmp/" + artifact, std::string(bytes, 'b'));
    Owner owner;
    owner.boot = kEarlierBoot;
    writeRecord(options.receiptRoot, name, receiptRecord(inspectedIdentity(path), owner));
    return path;
  }

  // Reads through the state's own root descriptor, so the state must already hold an open root,
  // and its boot id and budget must be set before the receipt is settled.
  void settle(ReconcileState& state, const std::string& name) {
    Receipt receipt;
    ASSERT_TRUE(readReceipt(state.rootFd.get(), name, &receipt)) << name;
    settleReceipt(state, name, receipt);
  }

  TempTree tree;
  Options options;
};

TEST_F(DecisionSequence, TheBudgetIsSharedAndChargedEvenWhenTheArtifactStays) {
  const std::string kept = receiptFor("kept", 5, "lease-kept01.json");
  const std::string exact = receiptFor("exact", 10, "lease-exact1.json");
  const std::string over = receiptFor("over", 1, "lease-over01.json");
  const std::string empty = receiptFor("empty", 0, "lease-empty1.json");
  options.protect = {kept};

  Report report;
  ReconcileState state(options, &report,
                       Fd(task_workspace::detail::openRoot(options.receiptRoot, false, nullptr)));
  ASSERT_GE(state.rootFd.get(), 0);
  state.currentBoot = currentBoot();
  // Covers exactly the first two files. The protected one costs 5 and leaves 10, the next costs 10
  // and leaves 0, the third needs 1 and is refused, and the empty one needs nothing and passes.
  // Had the protected file been free of charge, the third would have been deleted as well.
  state.budget = 15;
  // The order is part of the test, because each receipt sees the budget that the earlier ones
  // left. The expected rows below match these names by index.
  for (const char* name :
       {"lease-kept01.json", "lease-exact1.json", "lease-over01.json", "lease-empty1.json"}) {
    settle(state, name);
  }
  EXPECT_EQ(state.budget, 0u);
  ASSERT_EQ(report.items.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"active-required", "protected binding"},
      {"deleted", "orphan operation reconciled"},
      {"recovery-pending", "hash budget exhausted"},
      {"deleted", "orphan operation reconciled"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.items[i].disposition, expected[i].first) << i;
    EXPECT_EQ(report.items[i].reason, expected[i].second) << i;
  }
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(exact));
  EXPECT_TRUE(exists(over));
  EXPECT_FALSE(exists(empty));
  // Counts the 10 bytes of the second file and 0 for the empty one. The protected file used up
  // budget but adds nothing here.
  EXPECT_EQ(report.deletedBytes, 10u);
  EXPECT_EQ(rootEntries(options.receiptRoot),
            (std::vector<std::string>{"lease-kept01.json", "lease-over01.json"}));
}

TEST_F(DecisionSequence, ARetirementThatFailsIsReportedAndFinishedByTheNextPass) {
  const std::string artifact = receiptFor("app.apk", 7, "lease-stuck1.json");
  // Through a read-only view of the receipt root the decision cannot unlink
  // the record, while removeExact still works in the writable root that the
  // options name.
  const std::string view = tree.directory("view");
  {
    // Declared ahead of both states, so it outlives the descriptors opened through it, and it is
    // gone before the final pass.
    ReadOnlyView readOnly(options.receiptRoot, view);
    ASSERT_TRUE(readOnly.ready());
    Report report;
    ReconcileState state(options, &report,
                         Fd(task_workspace::detail::openRoot(view, false, nullptr)));
    ASSERT_GE(state.rootFd.get(), 0);
    state.currentBoot = currentBoot();
    state.budget = options.maxBytes;
    settle(state, "lease-stuck1.json");
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.items[0].disposition, "recovery-pending");
    EXPECT_EQ(report.items[0].reason, "artifact removed but receipt retirement failed");
    // The file is gone, yet its 7 bytes are counted as awaiting recovery, since the operation is
    // not finished while its receipt remains.
    EXPECT_EQ(report.recoveryBytes, 7u);
    EXPECT_FALSE(exists(artifact));

    // The artifact is gone now, but the record still cannot go.
    Report absent;
    // A new state with a report of its own, so the rows of the first attempt cannot mix with
    // these. An absent artifact normally gives no row; here one appears because the record cannot
    // be dropped.
    ReconcileState again(options, &absent,
                         Fd(task_workspace::detail::openRoot(view, false, nullptr)));
    again.currentBoot = currentBoot();
    again.budget = options.maxBytes;
    settle(again, "lease-stuck1.json");
    ASSERT_EQ(absent.items.size(), 1u);
    EXPECT_EQ(absent.items[0].disposition, "unknown");
    EXPECT_EQ(absent.items[0].reason, "artifact path unavailable");
  }
  EXPECT_EQ(rootEntries(options.receiptRoot), std::vector<std::string>{"lease-stuck1.json"});
  Report report;
  std::string error;
  // The options name the writable root, so this pass finds the artifact absent, drops the receipt
  // and, as for any absent artifact inside tmp, reports nothing.
  ASSERT_TRUE(reconcileOwnedArtifacts(options, &report, &error)) << error;
  EXPECT_TRUE(report.items.empty());
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(rootEntries(options.receiptRoot).empty());
}

// Runs `tarnwick reconcile` on the scene's roots and returns the report it
// printed; the command must succeed.
Report reconcileCommand(const Scene& s) {
  // Only the two roots are handed over. Other scene options, such as maxBytes or protect, do not
  // reach the command, so callers must not depend on them.
  const tarnwick_test::CommandResult result = tarnwick_test::runTool(
      {"reconcile", "--tmp-root", s.options.tmpRoot, "--receipt-root", s.options.receiptRoot});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  Report report;
  EXPECT_TRUE(tarnwick_test::readReport(result.out, &report)) << result.out;
  return report;
}

// Two receipts for one file: while one's owner runs, the other, whose owner
// is gone, must not take the file away from it, whatever its phase; a
// receipt for another file is reclaimed as before.
TEST(ReceiptDecision, AFileHeldByALiveOwnerIsKeptForEveryReceiptThatNamesIt) {
  for (const char* phase : {"writing", "ready", "pm_active", "pm_finished", "recovery"}) {
    SCOPED_TRACE(phase);
    Scene s;
    const std::string other = s.tree.file("tmp/other.apk", kContent);
    Owner live;
    live.phase = "writing";
    live.boot = currentBoot();
    live.pid = s.helper([] { return true; });
    live.start = startOf(static_cast<pid_t>(live.pid));
    Owner gone;
    gone.phase = phase;
    // In this boot and without a running owner, some of these phases would be deleted and others
    // left for recovery. The live owner's claim to the same file has to override both outcomes.
    gone.boot = currentBoot();
    writeRecord(s.options.receiptRoot, "lease-live01.json", receiptRecord(s.recorded, live));
    writeRecord(s.options.receiptRoot, "lease-gone01.json", receiptRecord(s.recorded, gone));
    writeRecord(s.options.receiptRoot, "lease-other1.json",
                receiptRecord(inspectedIdentity(other), s.owner));

    const Report report = reconcileCommand(s);
    ASSERT_EQ(report.items.size(), 3u);
    for (const Item& item : report.items) {
      // Both receipts that name the shared file must give the same row, although only one of them
      // has a running owner.
      const bool held = item.identity.path == s.artifact;
      EXPECT_EQ(item.disposition, held ? "active-required" : "deleted") << item.identity.path;
      EXPECT_EQ(item.reason, held ? "matching live operation owner" : "orphan operation reconciled")
          << item.identity.path;
    }
    EXPECT_EQ(readFile(s.artifact), kContent);
    EXPECT_FALSE(exists(other));
    EXPECT_EQ(rootEntries(s.options.receiptRoot),
              (std::vector<std::string>{"lease-gone01.json", "lease-live01.json"}));
  }
}

// Receipts of one process id, some recording the start time of the process
// that runs under it and some an earlier one (a reused id): however the
// listing orders them, each is judged by its own start time.
TEST(ReceiptDecision, ReceiptsOfOneProcessIdAreJudgedByTheirOwnStartTimes) {
  Scene s;
  Owner live;
  live.boot = currentBoot();
  live.pid = s.helper([] { return true; });
  live.start = startOf(static_cast<pid_t>(live.pid));
  Owner reused = live;
  // Same process id and boot, with a start time one lower, so only the start time separates the
  // two kinds of receipt.
  reused.start = live.start - 1;
  std::vector<std::string> kept;
  std::vector<std::string> gone;
  for (int i = 0; i < 8; ++i) {
    // Even numbers go to the running owner and odd ones to the earlier one, four files each, so
    // the kinds alternate by name. A verdict remembered per process id would be wrong for one
    // half.
    const std::string path = s.tree.file("tmp/file" + std::to_string(i), kContent);
    (i % 2 == 0 ? kept : gone).push_back(path);
    writeRecord(s.options.receiptRoot, "lease-owner" + std::to_string(i) + ".json",
                receiptRecord(inspectedIdentity(path), i % 2 == 0 ? live : reused));
  }

  const Report report = reconcileCommand(s);
  // The scene's own app.apk has no receipt here, so it adds no row to the eight.
  ASSERT_EQ(report.items.size(), 8u);
  for (const std::string& path : kept) {
    EXPECT_EQ(readFile(path), kContent) << path;
  }
  for (const std::string& path : gone) {
    EXPECT_FALSE(exists(path)) << path;
  }
  for (const Item& item : report.items) {
    const bool live = std::find(kept.begin(), kept.end(), item.identity.path) != kept.end();
    EXPECT_EQ(item.reason, live ? "matching live operation owner" : "orphan operation reconciled")
        << item.identity.path;
  }
}

}  // namespace
}  // namespace device_artifact_lifecycle
