/*
 * Checks how a removal that was cut short is settled later from the reap record and the quarantine
 * entry it left in the receipt root. A table of cases each builds a Scene, runs
 * reconcileOwnedArtifacts on it twice, and compares the reported row and the files that remain.
 * The RecoveryState tests instead call the settling functions directly on a pass state built by
 * hand, to see the budget, the listing of names and failing removals. Throughout, the artifact's
 * identity has to be taken before the artifact is moved, because the record describes it at its
 * public path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "lifecycle/private_record.h"
#include "lifecycle/reconcile.h"
#include "tests/support/helper_process.h"
#include "tests/support/identities.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/read_only_view.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::exists;
using tarnwick_test::HelperProcess;
using tarnwick_test::identityMembers;
using tarnwick_test::inspectedIdentity;
using tarnwick_test::mountElsewhere;
using tarnwick_test::readFile;
using tarnwick_test::ReadOnlyView;
using tarnwick_test::rootEntries;
using tarnwick_test::TempTree;
using tarnwick_test::writeRecord;
using task_workspace::detail::Fd;

// Record and entry belong together by the tag they share, here Ab12Cd; several cases break just
// that link.
constexpr char kRecord[] = "reap-Ab12Cd.json";
constexpr char kEntry[] = "reap-Ab12Cd.file";
constexpr char kContent[] = "quarantined package";  // 19 bytes
// sizeof counts the terminating NUL, so 20 - 1 = 19.
constexpr std::uint64_t kContentBytes = sizeof kContent - 1;
// The largest accepted record: the table expects 16384 bytes to pass and 16385 to be refused.
constexpr std::size_t kRecordLimit = 16384;

// An artifact under the tmp root and the receipt root an interrupted exact
// removal of it left behind, built by each case from these steps.
struct Scene {
  // The identity is taken while the artifact is still at its public path. A case that swaps in
  // another artifact has to set both artifact and recorded before it writes the record.
  Scene() {
    options.tmpRoot = tree.directory("tmp");
    options.receiptRoot = tree.directory("receipts");
    artifact = tree.file("tmp/app.apk", kContent);
    recorded = inspectedIdentity(artifact);
  }

  std::string entryPath() const { return options.receiptRoot + "/" + kEntry; }
  std::string recordPath() const { return options.receiptRoot + "/" + kRecord; }

  // Moves the artifact into the quarantine, as the removal does.
  void quarantine() { ASSERT_EQ(::rename(artifact.c_str(), entryPath().c_str()), 0); }
  // The reap record the removal writes first.
  void record() { writeRecord(options.receiptRoot, kRecord, reapRecord(recorded, kEntry)); }
  // Both: the state of a removal cut short after its move.
  void interrupted() {
    record();
    quarantine();
  }
  // Writes any text as the record, for malformed ones. The default mode is the one accepted; the
  // 0644 case shows another being refused.
  void record(const std::string& text, mode_t mode = 0600) {
    writeRecord(options.receiptRoot, kRecord, text, mode);
  }

  TempTree tree;
  Options options;
  std::string artifact;
  Identity recorded;
  // Declared last and so destroyed first: the helper processes are gone before the tree whose
  // files they use.
  std::vector<std::unique_ptr<HelperProcess>> helpers;
};

// Selects what the row must identify: the artifact with its full recorded identity, or just the
// path of the record or of the entry, with inode and size 0.
enum class RowPath { kRecorded, kRecordEntry, kQuarantineEntry };

struct Case {
  const char* name;
  // Returns void so that it can use ASSERT macros; the loop checks for a fatal failure after the
  // call.
  std::function<void(Scene&)> setup;
  const char* disposition;  // null: no row
  const char* reason;
  RowPath row;
  bool recordStays;
  bool entryStays;
};

// Rejected records leave both files and give one row about the record; the
// paired entry is not reported on its own.
constexpr RowPath kAboutRecord = RowPath::kRecordEntry;
// Every rejected record gives this same reason, so the row cannot tell which check refused it. A
// new case should therefore break one thing and keep the rest of the record valid.
constexpr char kInvalid[] = "invalid quarantine recovery record";

const Case kCases[] = {
    {"record only: the artifact never moved", [](Scene& s) { s.record(); }, nullptr, nullptr,
     RowPath::kRecorded, false, false},
    {"record only: the removal finished",
     [](Scene& s) {
       s.record();
       // With the artifact at neither path, nothing is left to do but drop the record.
       ASSERT_EQ(::unlink(s.artifact.c_str()), 0);
     },
     nullptr, nullptr, RowPath::kRecorded, false, false},
    {"record and quarantine entry", [](Scene& s) { s.interrupted(); }, "deleted",
     "interrupted exact artifact cleanup resumed", RowPath::kRecorded, false, false},
    {"record and quarantined empty directory",
     [](Scene& s) {
       // Replaces artifact and recorded first, so that the record and the move both concern the
       // directory; app.apk stays where it is.
       s.artifact = s.tree.directory("tmp/session");
       s.recorded = inspectedIdentity(s.artifact);
       s.interrupted();
     },
     "deleted", "interrupted exact artifact cleanup resumed", RowPath::kRecorded, false, false},
    {"quarantine value ends at an escaped NUL",
     [](Scene& s) {
       s.record("{" + identityMembers(s.recorded) + ",\"quarantine\":\"" + kEntry +
                "\\u0000.other\"}");
       s.quarantine();
     },
     "deleted", "interrupted exact artifact cleanup resumed", RowPath::kRecorded, false, false},
    {"record of exactly the size limit",
     [](Scene& s) {
       std::string text = reapRecord(s.recorded, kEntry);
       // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing
       // else.
       text.resize(kRecordLimit, ' ');
       s.record(text);
       s.quarantine();
     },
     "deleted", "interrupted exact artifact cleanup resumed", RowPath::kRecorded, false, false},
    {"budget exactly met",
     [](Scene& s) {
       s.interrupted();
       // A budget of 19 for an entry of 19 bytes is enough; the case with 18 further down is its
       // counterpart.
       s.options.maxBytes = kContentBytes;
     },
     "deleted", "interrupted exact artifact cleanup resumed", RowPath::kRecorded, false, false},
    {"quarantine entry alone", [](Scene& s) { s.quarantine(); }, "unknown",
     "quarantine has no durable ownership record", RowPath::kQuarantineEntry, false, true},
    {"record names another tag",
     [](Scene& s) {
       s.record(reapRecord(s.recorded, "reap-Zz99Zz.file"));
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record names a longer quarantine value",
     [](Scene& s) {
       // The value must equal the entry name in full: "reap-Ab12Cd.filex" merely begins with it.
       s.record(reapRecord(s.recorded, std::string(kEntry) + "x"));
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"recorded path outside the tmp root",
     [](Scene& s) {
       Identity outside = s.recorded;
       // A path in the tree beside tmp, not under it; the other members still describe the real
       // artifact.
       outside.path = s.tree.at("elsewhere.apk");
       s.record(reapRecord(outside, kEntry));
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record mode 0644",
     [](Scene& s) {
       s.record(reapRecord(s.recorded, kEntry), 0644);
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record with a second link",
     [](Scene& s) {
       s.interrupted();
       // The hard link raises the record's link count to 2 while its content and mode stay valid.
       ASSERT_EQ(::link(s.recordPath().c_str(), s.tree.at("second").c_str()), 0);
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record owned by another user",
     [](Scene& s) {
       s.interrupted();
       // Needs the privilege to change owners, so the test fails here when run as an ordinary
       // user.
       ASSERT_EQ(::chown(s.recordPath().c_str(), 1234, 1234), 0);
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record is a symbolic link to a valid record",
     [](Scene& s) {
       // The link's target would be accepted by its content, so the refusal comes from the record
       // being a link.
       writeRecord(s.tree.path(), "valid.json", reapRecord(s.recorded, kEntry));
       s.tree.symlink(s.tree.at("valid.json"), std::string("receipts/") + kRecord);
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record is a directory",
     [](Scene& s) {
       s.tree.directory(std::string("receipts/") + kRecord);
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record one byte over the size limit",
     [](Scene& s) {
       std::string text = reapRecord(s.recorded, kEntry);
       text.resize(kRecordLimit + 1, ' ');
       s.record(text);
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record is not JSON",
     [](Scene& s) {
       s.record("{\"quarantine\":");
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record is deeply nested JSON",
     [](Scene& s) {
       // 8000 + 8000 = 16000 bytes stay below the limit of 16384, so size is not what refuses this
       // record.
       s.record(std::string(8000, '[') + std::string(8000, ']'));
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"record root is an array",
     [](Scene& s) {
       s.record("[" + reapRecord(s.recorded, kEntry) + "]");
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"identity nested instead of at the top level",
     [](Scene& s) {
       // All the members are present and true, only one level too deep.
       s.record("{\"identity\":{" + identityMembers(s.recorded) + "},\"quarantine\":\"" + kEntry +
                "\"}");
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"recorded inode 0",
     [](Scene& s) {
       Identity bad = s.recorded;
       bad.inode = 0;
       s.record(reapRecord(bad, kEntry));
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"quarantine key missing",
     [](Scene& s) {
       s.record("{" + identityMembers(s.recorded) + "}");
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"quarantine value not a string",
     [](Scene& s) {
       s.record("{" + identityMembers(s.recorded) + ",\"quarantine\":1}");
       s.quarantine();
     },
     "unknown", kInvalid, kAboutRecord, true, true},
    {"non-empty quarantined directory",
     [](Scene& s) {
       s.artifact = s.tree.directory("tmp/session");
       s.recorded = inspectedIdentity(s.artifact);
       // Added after the identity was taken of the empty directory. The expected row is
       // nevertheless a cleanup that cannot finish, not an identity mismatch.
       s.tree.file("tmp/session/inside", "x");
       s.interrupted();
     },
     "recovery-pending", "cannot finish interrupted quarantine cleanup", RowPath::kRecorded, true,
     true},
    {"quarantine entry changed at the same size",
     [](Scene& s) {
       s.interrupted();
       // Opened without O_TRUNC, so that writing one byte turns "q" into "Q" and leaves inode and
       // size as recorded.
       const int fd = ::open(s.entryPath().c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::write(fd, "Q", 1), 1);
       ::close(fd);
     },
     "unknown", "quarantine identity mismatch", RowPath::kRecorded, true, true},
    {"quarantine entry replaced by a copy",
     [](Scene& s) {
       s.interrupted();
       // Made while the original still holds its inode, so the copy cannot
       // reuse it.
       const std::string copy = writeRecord(s.tree.path(), "copy", kContent);
       // The rename replaces the entry with a file of the same content and size but another inode.
       ASSERT_EQ(::rename(copy.c_str(), s.entryPath().c_str()), 0);
     },
     "unknown", "quarantine identity mismatch", RowPath::kRecorded, true, true},
    {"budget one byte short",
     [](Scene& s) {
       s.interrupted();
       // One byte less than the entry needs: it is neither deleted nor called a mismatch, but left
       // pending.
       s.options.maxBytes = kContentBytes - 1;
     },
     "recovery-pending", "quarantine remains referenced or exceeds hash budget", RowPath::kRecorded,
     true, true},
    {"recorded path protected",
     [](Scene& s) {
       s.interrupted();
       // The protected path is the public one, though the file now lies in the quarantine;
       // protection goes by the recorded path.
       s.options.protect = {s.artifact};
     },
     "recovery-pending", "quarantine remains referenced or exceeds hash budget", RowPath::kRecorded,
     true, true},
    {"quarantine entry is a symbolic link",
     [](Scene& s) {
       s.record();
       // The artifact itself stays in tmp and the link leads to it, so following the link would
       // find the very file recorded.
       s.tree.symlink(s.artifact, std::string("receipts/") + kEntry);
     },
     "unknown", "quarantined artifact is unsafe", RowPath::kRecorded, true, true},
    {"quarantine entry with a second link",
     [](Scene& s) {
       s.interrupted();
       ASSERT_EQ(::link(s.entryPath().c_str(), s.tree.at("second").c_str()), 0);
     },
     "unknown", "quarantined artifact is unsafe", RowPath::kRecorded, true, true},
    // A way back by link and unlink cut short between the two: the public
    // name and the quarantine name are two names of the artifact.
    {"way back cut short after its link",
     [](Scene& s) {
       s.interrupted();
       // Both names now share one inode with a link count of 2. The pass is expected to drop the
       // quarantine name and the record, and to leave the public name without giving a row.
       ASSERT_EQ(::link(s.entryPath().c_str(), s.artifact.c_str()), 0);
     },
     nullptr, nullptr, RowPath::kRecorded, false, false},
    {"second link at the public path of another file",
     [](Scene& s) {
       s.interrupted();
       // The new file has the artifact's content but its own inode, while the entry's second link
       // is elsewhere. A link count of 2 and a file at the public path must not together pass for
       // a way back cut short.
       s.tree.file("tmp/app.apk", kContent);
       ASSERT_EQ(::link(s.entryPath().c_str(), s.tree.at("second").c_str()), 0);
     },
     "unknown", "quarantined artifact is unsafe", RowPath::kRecorded, true, true},
    {"quarantined empty directory under a mount in another namespace",
     [](Scene& s) {
       s.artifact = s.tree.directory("tmp/session");
       s.recorded = inspectedIdentity(s.artifact);
       s.interrupted();
       // Mounted only after the move, since the mount goes on the quarantine entry. Keeping the
       // helper in the scene lets the mount last through both passes.
       s.helpers.push_back(mountElsewhere(s.entryPath()));
       ASSERT_TRUE(s.helpers.back()->ready());
     },
     "active-required", "artifact intersects a mount in another namespace", RowPath::kRecorded,
     true, true},
    {"quarantine entry is a FIFO",
     [](Scene& s) {
       s.record();
       // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of the
       // entry would hang the pass here.
       ASSERT_EQ(::mkfifo(s.entryPath().c_str(), 0600), 0);
     },
     "unknown", "quarantined artifact is unsafe", RowPath::kRecorded, true, true},
    {"quarantine entry in use by a live process",
     [](Scene& s) {
       s.interrupted();
       // The helper captures a copy of the path and keeps the opened descriptor until the scene is
       // destroyed, which covers both passes.
       const std::string path = s.entryPath();
       s.helpers.push_back(std::make_unique<HelperProcess>(
           [path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0; }));
       ASSERT_TRUE(s.helpers.back()->ready());
     },
     "active-required", "live process file descriptor", RowPath::kRecorded, true, true},
};

TEST(Recovery, EveryOutcomeForRecordsAndQuarantineEntriesInOneTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.setup(s);
    // An ASSERT failing in a setup returns only from that function. Without this check the case
    // would go on with a half-built scene.
    if (::testing::Test::HasFatalFailure()) return;
    // Read after the setup, because setups move, delete or recreate the public file; the pass must
    // leave whatever state they produced.
    const bool publicArtifact = exists(s.artifact);

    Report report;
    std::string error;
    // The call succeeds for refused and pending artifacts too; their outcome is in the report, not
    // in the return value.
    ASSERT_TRUE(reconcileOwnedArtifacts(s.options, &report, &error)) << error;
    if (c.disposition == nullptr) {
      EXPECT_TRUE(report.items.empty());
      EXPECT_TRUE(report.complete);
    } else {
      ASSERT_EQ(report.items.size(), 1u);
      const Item& item = report.items[0];
      EXPECT_EQ(item.disposition, c.disposition);
      EXPECT_EQ(item.reason, c.reason);
      switch (c.row) {
        case RowPath::kRecorded:
          EXPECT_EQ(item.identity.path, s.recorded.path);
          EXPECT_EQ(item.identity.inode, s.recorded.inode);
          EXPECT_EQ(item.identity.bytes, s.recorded.bytes);
          EXPECT_EQ(item.identity.sha256, s.recorded.sha256);
          break;
        case RowPath::kRecordEntry:
        case RowPath::kQuarantineEntry:
          EXPECT_EQ(item.identity.path,
                    c.row == RowPath::kRecordEntry ? s.recordPath() : s.entryPath());
          // A row about the record or a lone entry vouches for no artifact, so its identity
          // carries zeros.
          EXPECT_EQ(item.identity.inode, 0u);
          EXPECT_EQ(item.identity.bytes, 0u);
          break;
      }
      if (item.disposition == "deleted") {
        EXPECT_EQ(report.deletedBytes, s.recorded.bytes);
      }
    }
    EXPECT_EQ(exists(s.recordPath()), c.recordStays);
    EXPECT_EQ(exists(s.entryPath()), c.entryStays);
    // Nothing is ever put back at, or taken from, the public path.
    EXPECT_EQ(exists(s.artifact), publicArtifact);

    // A second pass over what the first one left must delete nothing more. Unknown leftovers are
    // reported again, once and for the same reason; for pending and active ones only the absence
    // of a deletion is checked.
    Report again;
    ASSERT_TRUE(reconcileOwnedArtifacts(s.options, &again, &error)) << error;
    for (const Item& item : again.items) EXPECT_NE(item.disposition, "deleted");
    if (c.disposition != nullptr && std::string(c.disposition) == "unknown") {
      ASSERT_EQ(again.items.size(), 1u);
      EXPECT_EQ(again.items[0].reason, c.reason);
    }
  }
}

// Runs single settling steps against a state whose budget and names a test can change between
// calls.
class RecoveryState : public ::testing::Test {
 protected:
  // A pass state over root with the whole budget of the options.
  std::unique_ptr<ReconcileState> stateOver(const std::string& root, Report* report) {
    // root may be another path than the receipt root of the options, as with the read-only view;
    // the descriptor opened on it passes to the state.
    auto state = std::make_unique<ReconcileState>(
        s.options, report, Fd(task_workspace::detail::openRoot(root, false, nullptr)));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_GE(state->rootFd.get(), 0);
    // The names are a snapshot, so files a test wants listed must exist before this call.
    state->names = rootEntries(s.options.receiptRoot);
    state->budget = s.options.maxBytes;
    return state;
  }

  Scene s;
};

TEST_F(RecoveryState, AMismatchChargesTheBudgetAndAShortBudgetDoesNot) {
  s.interrupted();
  const int fd = ::open(s.entryPath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "Q", 1), 1);
  ::close(fd);

  Report report;
  auto state = stateOver(s.options.receiptRoot, &report);
  state->budget = 100;
  settleReapRecord(*state, kRecord);
  // The digest had to be computed to find the mismatch, so its 19 bytes are spent: 100 - 19 = 81.
  EXPECT_EQ(state->budget, 100 - kContentBytes);
  state->budget = kContentBytes - 1;
  settleReapRecord(*state, kRecord);
  // With 18 left the 19 bytes are not hashed, and the budget stays whole for smaller entries.
  EXPECT_EQ(state->budget, kContentBytes - 1);
  ASSERT_EQ(report.items.size(), 2u);
  EXPECT_EQ(report.items[0].reason, "quarantine identity mismatch");
  EXPECT_EQ(report.items[1].reason, "quarantine remains referenced or exceeds hash budget");
}

TEST_F(RecoveryState, AnEntryIsPairedOnlyWithARecordInTheInventory) {
  s.interrupted();
  Report report;
  auto state = stateOver(s.options.receiptRoot, &report);
  // The record is in the listing, so the entry gets no row here; it is left to settleReapRecord.
  settleQuarantineEntry(*state, kEntry);
  EXPECT_TRUE(report.items.empty());
  // A record that appeared after the listing does not count.
  state->names = {kEntry};
  settleQuarantineEntry(*state, kEntry);
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].reason, "quarantine has no durable ownership record");
  EXPECT_TRUE(exists(s.entryPath()));
}

TEST_F(RecoveryState, RemovalsThatCannotBeMadeAreReportedAndLeaveBoth) {
  // Created before the view is mounted on it.
  const std::string view = s.tree.directory("view");
  s.record();
  {
    // Removals through the view fail, while the receipt root's own path stays writable, which the
    // move below relies on.
    ReadOnlyView readOnly(s.options.receiptRoot, view);
    ASSERT_TRUE(readOnly.ready());
    Report report;
    auto state = stateOver(view, &report);
    // The artifact has not moved yet, so only the record would have to go, and even that cannot be
    // removed.
    settleReapRecord(*state, kRecord);
    // Now the entry exists as well, and the second call gets as far as trying to delete it.
    s.quarantine();
    settleReapRecord(*state, kRecord);
    ASSERT_EQ(report.items.size(), 2u);
    EXPECT_EQ(report.items[0].disposition, "recovery-pending");
    EXPECT_EQ(report.items[0].reason, "quarantine file unavailable");
    EXPECT_EQ(report.items[1].disposition, "recovery-pending");
    EXPECT_EQ(report.items[1].reason, "cannot finish interrupted quarantine cleanup");
    // Each of the two pending rows adds the recorded size, 2 * 19 = 38, although the entry was
    // absent for the first.
    EXPECT_EQ(report.recoveryBytes, 2 * kContentBytes);
  }
  // Looked at through the receipt root itself, once the view is out of scope; ".file" comes before
  // ".json" in the listing.
  EXPECT_EQ(rootEntries(s.options.receiptRoot), (std::vector<std::string>{kEntry, kRecord}));
  EXPECT_EQ(readFile(s.entryPath()), kContent);
}

}  // namespace
}  // namespace device_artifact_lifecycle
