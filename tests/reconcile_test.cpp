/*
 * Exercises reconcileOwnedArtifacts against receipt directories built under a temporary tree,
 * checking its return value, its error text, the report rows and what is left on disk. The usual
 * path is to plant receipts, aliases, residue or stray names in the receipt root, run a pass, then
 * compare the sorted rows and the root's entries with the expected ones. Several tests run a
 * second pass over the same root, so state left by the first pass is part of what they check.
 * Helper processes stand in for a concurrent run or a live holder of a file, since locks and open
 * descriptors must belong to another process there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "lifecycle/private_record.h"
#include "tests/support/bounded_call.h"
#include "tests/support/helper_process.h"
#include "tests/support/identities.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::exists;
using tarnwick_test::finishesWithin;
using tarnwick_test::HelperProcess;
using tarnwick_test::inspectedIdentity;
using tarnwick_test::listingOrder;
using tarnwick_test::Owner;
using tarnwick_test::receiptRecord;
using tarnwick_test::rootEntries;
using tarnwick_test::TempTree;
using tarnwick_test::writeRecord;

// Set as the owner's boot in place of Owner's default; the tests that write such a receipt expect
// the artifact to be deleted as an orphan.
constexpr char kEarlierBoot[] = "00000000-0000-4000-8000-000000000000";
// These three reasons are compared with report rows as whole strings, so a change of wording in
// the reconciler must be repeated here.
constexpr char kUnrecognized[] = "unrecognized private receipt entry";
constexpr char kUnsafeAlias[] = "unsafe private creation alias";
constexpr char kUnsafeResidue[] = "unsafe private record-write residue";
// Upper limit for the FIFO test, where a blocking open would otherwise hang the whole test run.
constexpr unsigned kBoundSeconds = 20;

// The rows of a report as (path, disposition, reason), sorted.
std::vector<std::vector<std::string>> rows(const Report& report) {
  std::vector<std::vector<std::string>> out;
  for (const Item& item : report.items) {
    out.push_back({item.identity.path, item.disposition, item.reason});
  }
  // Rows compare field by field with the path first, so sorting removes any dependence on
  // directory listing order. Expected lists have to be in the same order before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own tree, an empty
// tmp root and an empty receipt root.
class Reconcile : public ::testing::Test {
 protected:
  Reconcile() {
    options.tmpRoot = tree.directory("tmp");
    options.receiptRoot = tree.directory("receipts");
  }

  // Builds the path without touching the disk, so it also serves for entries that do not exist yet
  // or should be gone.
  std::string entry(const std::string& name) const { return options.receiptRoot + "/" + name; }

  // Writes an orphaned "ready" receipt name for a new artifact; returns the
  // artifact's path.
  std::string orphan(const std::string& artifact, const std::string& name) {
    // The artifact has to be on disk first, because the receipt records an identity inspected from
    // the real file.
    const std::string path = tree.file("tmp/" + artifact, "bytes of " + artifact);
    Owner owner;
    owner.boot = kEarlierBoot;
    writeRecord(options.receiptRoot, name, receiptRecord(inspectedIdentity(path), owner));
    return path;
  }

  // With error left out, the pass runs with a null error slot, which it must accept.
  bool pass(Report* report, std::string* error = nullptr) {
    return reconcileOwnedArtifacts(options, report, error);
  }

  TempTree tree;
  Options options;
};

TEST_F(Reconcile, AMissingRootIsAnEmptySuccessAndIsNotCreated) {
  // The first path lacks just its last component, while the second lacks its parent as well; both
  // must count as missing rather than unusable.
  for (const char* missing : {"absent", "absent/deeper"}) {
    SCOPED_TRACE(missing);
    options.receiptRoot = tree.at(missing);
    Report report;
    std::string error;
    EXPECT_TRUE(pass(&report, &error));
    EXPECT_TRUE(report.items.empty());
    EXPECT_TRUE(report.complete);
    // openRoot's own text is left in the slot; a successful pass prints none.
    EXPECT_FALSE(error.empty());
    // Checking the parent covers both rounds, since "absent/deeper" could not exist without it.
    EXPECT_FALSE(exists(tree.at("absent")));
    EXPECT_TRUE(pass(&report, nullptr));
  }
}

TEST_F(Reconcile, AnUnusableRootFailsBeforeAnythingIsSettled) {
  // Each row pairs a trace name with a function that builds the bad root when the loop reaches it
  // and returns the path to use.
  const std::vector<std::pair<const char*, std::function<std::string(TempTree&)>>> roots = {
      {"mode 0755", [](TempTree& t) { return t.directory("open", 0755); }},
      {"owned by another user",
       [](TempTree& t) {
         const std::string path = t.directory("foreign");
         // Giving a file to another user needs privilege, so this row fails in an unprivileged
         // run. EXPECT is used because ASSERT returns without a value, which a lambda returning a
         // string cannot do.
         EXPECT_EQ(::chown(path.c_str(), 1234, 1234), 0);
         return path;
       }},
      {"a symbolic link to a private directory",
       [](TempTree& t) { return t.symlink(t.at("receipts"), "link"); }},
      {"a regular file", [](TempTree& t) { return t.file("plain", ""); }},
      {"a relative path", [](TempTree&) { return std::string("receipts"); }},
      {"a trailing slash", [](TempTree& t) { return t.at("receipts") + "/"; }},
  };
  // The symbolic link and the trailing slash both lead to this directory. A pass that accepted
  // either would report this entry, so an empty report shows that it stopped earlier.
  writeRecord(options.receiptRoot, "unrecognized", "x");
  for (const auto& [name, make] : roots) {
    SCOPED_TRACE(name);
    options.receiptRoot = make(tree);
    Report report;
    std::string error;
    EXPECT_FALSE(pass(&report, &error));
    EXPECT_EQ(error, "receipt root unavailable");
    EXPECT_TRUE(report.items.empty());
    EXPECT_FALSE(report.complete);
  }
  // The root is still the last bad one from the loop, yet the message below is about the report,
  // so the null report takes precedence over the root error.
  EXPECT_FALSE(reconcileOwnedArtifacts(options, nullptr, nullptr));
  std::string error;
  EXPECT_FALSE(reconcileOwnedArtifacts(options, nullptr, &error));
  EXPECT_EQ(error, "missing cleanup report");
}

TEST_F(Reconcile, AnEmptyRootAndOneHoldingOnlyTheLockGiveNoRows) {
  // The first round meets an empty directory and leaves the lock file behind; the second meets a
  // root holding just that lock.
  for (int run = 0; run < 2; ++run) {
    Report report;
    std::string error;
    EXPECT_TRUE(pass(&report, &error)) << error;
    EXPECT_TRUE(report.items.empty());
    EXPECT_TRUE(report.complete);
    EXPECT_TRUE(exists(entry(".reclaim.lock")));
    EXPECT_TRUE(rootEntries(options.receiptRoot).empty());
  }
}

TEST_F(Reconcile, ASecondRunFailsAtOnceOnTheLock) {
  const std::string lockPath = entry(".reclaim.lock");
  const std::string artifact = orphan("app.apk", "lease-abc123.json");
  // A flock lasts while its open file description does, so the descriptor is left open and the
  // lock is held for the helper's lifetime. O_CREAT is needed because no pass has yet made the
  // lock file.
  HelperProcess holder([lockPath] {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.ready());
  Report report;
  std::string error;
  EXPECT_FALSE(pass(&report, &error));
  // The ending is the system's text for EAGAIN, the error a non-blocking flock gives when another
  // holder has the lock.
  EXPECT_EQ(error, "lock workspace root: Resource temporarily unavailable");
  EXPECT_TRUE(report.items.empty());
  EXPECT_FALSE(report.complete);
  EXPECT_TRUE(exists(artifact));
}

TEST_F(Reconcile, TheInventoryLimitStopsThePassBeforeAnyEntryIsSettled) {
  // Entries the pass would remove silently, so that "nothing removed" shows.
  writeRecord(options.receiptRoot, "create-Ab12Cd", "");
  writeRecord(options.receiptRoot, "write-Ab12Cd", "");
  // The limit is inclusive: the two entries above are settled normally, and the three written
  // further down make the pass fail.
  options.maxEntries = 2;
  {
    Report report;
    std::string error;
    EXPECT_TRUE(pass(&report, &error)) << error;
    EXPECT_TRUE(report.items.empty());
    EXPECT_TRUE(rootEntries(options.receiptRoot).empty());
  }

  // The comparison with rootEntries depends on order, so the names stand in sorted order.
  const std::vector<std::string> three = {"create-Ab12Cd", "lease-abc123.json", "write-Ab12Cd"};
  writeRecord(options.receiptRoot, "create-Ab12Cd", "");
  writeRecord(options.receiptRoot, "write-Ab12Cd", "");
  const std::string artifact = orphan("app.apk", "lease-abc123.json");
  // Both rounds use the same root, so the second also depends on the first failed pass having left
  // all three entries in place.
  for (const bool withError : {true, false}) {
    SCOPED_TRACE(withError ? "with an error text" : "without an error text");
    Report report;
    std::string error;
    EXPECT_FALSE(pass(&report, withError ? &error : nullptr));
    EXPECT_EQ(error, withError ? "receipt inventory limit" : "");
    EXPECT_TRUE(report.items.empty());
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(rootEntries(options.receiptRoot), three);
    EXPECT_TRUE(exists(artifact));
  }
}

TEST_F(Reconcile, AliasesAreSettledBeforeReceiptsWhateverTheListingOrder) {
  // Each alias is a second link to its receipt's artifact, which fails the
  // one-link identity check for as long as the alias is there. Pairs are
  // added until the listing puts some receipt before its alias.
  constexpr int kMaxPairs = 64;
  bool receiptFirst = false;
  int pairs = 0;
  while (!receiptFirst && pairs < kMaxPairs) {
    // Gives a distinct six-character tag for each pair: 0 becomes "PairAa", 27 becomes "PairBb"
    // and 63, the last possible, becomes "PairCl".
    const std::string tag = "Pair" + std::string(1, static_cast<char>('A' + pairs / 26)) +
                            std::string(1, static_cast<char>('a' + pairs % 26));
    const std::string alias = "create-" + tag;
    const std::string receipt = "lease-" + tag + ".json";
    const std::string artifact = tree.file("tmp/" + tag, "bytes of " + tag);
    Owner owner;
    owner.boot = kEarlierBoot;
    // The identity is taken while the artifact still has a single link, before the alias below
    // adds the second.
    const std::string record = receiptRecord(inspectedIdentity(artifact), owner);
    // Created in both orders in turn, since file systems list by hash, by
    // creation or by reverse creation.
    if (pairs % 2 == 0) writeRecord(options.receiptRoot, receipt, record);
    ASSERT_EQ(::link(artifact.c_str(), entry(alias).c_str()), 0);
    if (pairs % 2 == 1) writeRecord(options.receiptRoot, receipt, record);
    ++pairs;
    const std::vector<std::string> order = listingOrder(options.receiptRoot);
    // Both names were just created, so each search finds its entry and the smaller iterator is the
    // one listed first. Only the newest pair is compared in each round.
    receiptFirst = std::find(order.begin(), order.end(), receipt) <
                   std::find(order.begin(), order.end(), alias);
  }
  // Without a receipt listed ahead of its alias, a pass that simply followed the listing could
  // succeed too, and the test would prove nothing.
  ASSERT_TRUE(receiptFirst);

  Report report;
  std::string error;
  ASSERT_TRUE(pass(&report, &error)) << error;
  // One deletion and one row per pair: the artifacts are counted, while the removed aliases add no
  // rows.
  EXPECT_EQ(report.deleted, static_cast<std::size_t>(pairs));
  EXPECT_EQ(report.items.size(), static_cast<std::size_t>(pairs));
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(rootEntries(options.receiptRoot).empty());
  EXPECT_EQ(listingOrder(options.tmpRoot).size(), 2u);  // "." and ".."
}

TEST_F(Reconcile, CreationAliasesGoOnlyWhenTheyPassTheAliasCheck) {
  constexpr char kAlias[] = "create-Ab12Cd";
  struct Shape {
    const char* name;
    // Makes the alias at path; other links go under the tmp root.
    std::function<void(TempTree&, const std::string& path)> make;
    // Whether the pass should unlink the alias silently; otherwise it must stay and be reported as
    // unknown.
    bool removed;
  };
  // Splits a full path at its last slash, because writeRecord takes the directory and the name
  // separately.
  const auto file = [](const std::string& path, mode_t mode) {
    const std::size_t slash = path.rfind('/');
    writeRecord(path.substr(0, slash), path.substr(slash + 1), "", mode);
  };
  // Up to two links are accepted and a third is refused. The set-user-ID row has the same read and
  // write bits as 0600, so it catches a check that ignores the special mode bits.
  const Shape shapes[] = {
      {"one link", [&](TempTree&, const std::string& p) { file(p, 0600); }, true},
      {"two links",
       [&](TempTree& t, const std::string& p) {
         file(p, 0600);
         ASSERT_EQ(::link(p.c_str(), t.at("tmp/second").c_str()), 0);
       },
       true},
      {"three links",
       [&](TempTree& t, const std::string& p) {
         file(p, 0600);
         ASSERT_EQ(::link(p.c_str(), t.at("tmp/second").c_str()), 0);
         ASSERT_EQ(::link(p.c_str(), t.at("tmp/third").c_str()), 0);
       },
       false},
      {"mode 0644", [&](TempTree&, const std::string& p) { file(p, 0644); }, false},
      {"mode 0600 with set-user-ID", [&](TempTree&, const std::string& p) { file(p, 04600); },
       false},
      {"owned by another user",
       [&](TempTree&, const std::string& p) {
         file(p, 0600);
         ASSERT_EQ(::chown(p.c_str(), 1234, 1234), 0);
       },
       false},
      {"a directory",
       [](TempTree&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0600), 0); }, false},
      {"a symbolic link to a sound file",
       [&](TempTree& t, const std::string& p) {
         // The target would pass as an alias by itself, so a check that followed the link would
         // wrongly accept this entry.
         file(t.at("tmp/target"), 0600);
         ASSERT_EQ(::symlink(t.at("tmp/target").c_str(), p.c_str()), 0);
       },
       false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // A separate tree per shape keeps the "second" and "third" links of one row from affecting the
    // next.
    TempTree t;
    Options o;
    o.tmpRoot = t.directory("tmp");
    o.receiptRoot = t.directory("receipts");
    const std::string alias = o.receiptRoot + "/" + kAlias;
    shape.make(t, alias);
    // A failed ASSERT inside make returns from that lambda alone, so the loop has to test for it
    // before going on.
    if (::testing::Test::HasFatalFailure()) return;
    // Recorded before the pass, since just the two-link and three-link shapes create this name;
    // the last check then holds for the other shapes too.
    const bool secondLink = exists(t.at("tmp/second"));
    Report report;
    std::string error;
    ASSERT_TRUE(reconcileOwnedArtifacts(o, &report, &error)) << error;
    EXPECT_EQ(exists(alias), !shape.removed);
    if (shape.removed) {
      EXPECT_TRUE(report.items.empty());
    } else {
      EXPECT_EQ(rows(report),
                (std::vector<std::vector<std::string>>{{alias, "unknown", kUnsafeAlias}}));
    }
    // Only the alias's own name goes; the object it links to stays.
    EXPECT_EQ(exists(t.at("tmp/second")), secondLink);
  }
}

TEST_F(Reconcile, RecordWriteResidueGoesOnceNoLiveProcessHoldsIt) {
  const std::string residue = writeRecord(options.receiptRoot, "write-Ab12Cd", "half a record");
  {
    // An open read-only descriptor with no lock on it is enough to keep the residue. It is never
    // closed, so it lasts as long as the helper, which goes out of scope at the end of this block.
    HelperProcess holder([residue] { return ::open(residue.c_str(), O_RDONLY) >= 0; });
    ASSERT_TRUE(holder.ready());
    Report report;
    ASSERT_TRUE(pass(&report));
    EXPECT_EQ(rows(report),
              (std::vector<std::vector<std::string>>{{residue, "unknown", kUnsafeResidue}}));
    EXPECT_TRUE(exists(residue));
  }
  Report report;
  ASSERT_TRUE(pass(&report));
  EXPECT_TRUE(report.items.empty());
  EXPECT_FALSE(exists(residue));

  // Residue that is not a sound private file stays, whoever holds it.
  const std::string open = writeRecord(options.receiptRoot, "write-Mode44", "", 0644);
  // A second link makes write residue unsafe, unlike a creation alias, which may have two.
  const std::string linked = writeRecord(options.receiptRoot, "write-Link02", "");
  ASSERT_EQ(::link(linked.c_str(), tree.at("second").c_str()), 0);
  const std::string directory = tree.directory("receipts/write-Dir000", 0600);
  ASSERT_TRUE(pass(&report));
  EXPECT_EQ(rows(report), (std::vector<std::vector<std::string>>{
                              {directory, "unknown", kUnsafeResidue},
                              {linked, "unknown", kUnsafeResidue},
                              {open, "unknown", kUnsafeResidue},
                          }));
  EXPECT_TRUE(exists(open) && exists(linked) && exists(directory));
}

TEST_F(Reconcile, EveryUnrecognizedEntryIsReportedOnEveryPassAndStays) {
  // Near misses of the accepted names: wrong length, letter case, suffix or a character such as
  // "!". Each must fall through to the unrecognized reason and not to one for receipts,
  // quarantine, residue or aliases.
  const std::vector<std::string> files = {
      "lease-abc12.json",    // 16 bytes
      "lease-abc1234.json",  // 18 bytes
      "Lease-abc123.json",  "lease-abc123.JSON", "reap-abcde!.json",  "reap-abcde!.file",
      "reap-abc123",        "reap-abc123.tmp",   "create-abc123.txt", "create-abc12",
      "write-abc1234",      "write-abc12",       "notes.txt",         ".hidden",
      "reclaim.lock",       ".reclaim.lock2",
  };
  std::vector<std::vector<std::string>> expected;
  for (const std::string& name : files) {
    writeRecord(options.receiptRoot, name, "x");
    expected.push_back({entry(name), "unknown", kUnrecognized});
  }
  // Receipt record names whose entry is not a valid record.
  const std::string valid =
      receiptRecord(inspectedIdentity(tree.file("tmp/app.apk", "x")), Owner{});
  // A sound record kept outside the receipt root. The symbolic link points to it and the 0644
  // entry repeats its text, so those two are refused for their file type and mode, not their
  // content.
  writeRecord(tree.path(), "valid.json", valid);
  tree.directory("receipts/lease-dir000.json");
  tree.symlink(tree.at("valid.json"), "receipts/lease-link00.json");
  writeRecord(options.receiptRoot, "lease-mode00.json", valid, 0644);
  writeRecord(options.receiptRoot, "lease-......json", "{\"schema\":1}");
  // The record itself is valid, but the outermost JSON value is an array, which must not be
  // accepted.
  writeRecord(options.receiptRoot, "lease-nested.json", "[" + valid + "]");
  for (const char* name : {"lease-dir000.json", "lease-link00.json", "lease-mode00.json",
                           "lease-......json", "lease-nested.json"}) {
    expected.push_back({entry(name), "unknown", kUnrecognized});
  }
  std::sort(expected.begin(), expected.end());
  // Taken before the first pass, so both runs are held to the same untouched listing.
  const std::vector<std::string> before = rootEntries(options.receiptRoot);

  for (int run = 0; run < 2; ++run) {
    Report report;
    std::string error;
    ASSERT_TRUE(pass(&report, &error)) << error;
    EXPECT_EQ(rows(report), expected);
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(report.unknown, expected.size());
    // The entries do hold data, but unrecognized ones are counted without adding to the byte
    // total.
    EXPECT_EQ(report.unknownBytes, 0u);
    EXPECT_EQ(rootEntries(options.receiptRoot), before);
  }
}

TEST_F(Reconcile, FifosUnderEveryEntryNameEndThePassWithTheEntryReported) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Each name pattern reaches its own handling, as the differing reasons show, so each needs its
  // own FIFO.
  const std::vector<std::pair<std::string, std::string>> fifos = {
      {"lease-fifo00.json", kUnrecognized},
      {"reap-Fifo00.json", "invalid quarantine recovery record"},
      {"reap-Fifo01.file", "quarantine has no durable ownership record"},
      {"write-Fifo00", kUnsafeResidue},
      {"create-Fifo00", kUnsafeAlias},
  };
  std::vector<std::vector<std::string>> expected;
  for (const auto& [name, reason] : fifos) {
    ASSERT_EQ(::mkfifo(entry(name).c_str(), 0600), 0) << name;
    expected.push_back({entry(name), "unknown", reason});
  }
  std::sort(expected.begin(), expected.end());
  bool matched = false;
  // Finishing in time and giving the right answer are checked apart: the return value covers the
  // time limit, and matched covers a successful pass with exactly the expected rows.
  ASSERT_TRUE(finishesWithin(
      kBoundSeconds,
      [&] {
        Report report;
        return pass(&report) && rows(report) == expected;
      },
      &matched));
  EXPECT_TRUE(matched);
  for (const auto& fifo : fifos) EXPECT_TRUE(exists(entry(fifo.first))) << fifo.first;
}

TEST_F(Reconcile, AMixedRootSettlesOnceAndTheNextPassDeletesNothing) {
  const std::string artifact = orphan("app.apk", "lease-orphan.json");
  // Read now because the pass deletes the artifact, and the size is needed for the total
  // afterwards.
  const std::uint64_t artifactBytes = inspectedIdentity(artifact).bytes;
  writeRecord(options.receiptRoot, "create-Ab12Cd", "");
  writeRecord(options.receiptRoot, "write-Ab12Cd", "");
  const std::string moved = tree.file("tmp/moved.apk", "moved bytes");
  // Inspected before the rename, so the identity carries the original path. That is the path the
  // report row must name, not the quarantine file's.
  const Identity movedIdentity = inspectedIdentity(moved);
  writeRecord(options.receiptRoot, "reap-Ab12Cd.json",
              reapRecord(movedIdentity, "reap-Ab12Cd.file"));
  // With the record written and the file moved but not yet deleted, the root looks like a cleanup
  // that stopped halfway, which the pass must finish.
  ASSERT_EQ(::rename(moved.c_str(), entry("reap-Ab12Cd.file").c_str()), 0);
  const std::string stray = writeRecord(options.receiptRoot, "stray", "");

  Report first;
  std::string error;
  ASSERT_TRUE(pass(&first, &error)) << error;
  std::vector<std::vector<std::string>> expected = {
      {artifact, "deleted", "orphan operation reconciled"},
      {moved, "deleted", "interrupted exact artifact cleanup resumed"},
      {stray, "unknown", kUnrecognized},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows(first), expected);
  // Both deletions count towards the total, the plain orphan and the resumed quarantine.
  EXPECT_EQ(first.deletedBytes, artifactBytes + movedIdentity.bytes);
  // The alias, the write residue, the receipt and both quarantine names are gone, though the alias
  // and the residue gave no rows.
  EXPECT_EQ(rootEntries(options.receiptRoot), std::vector<std::string>{"stray"});

  // A fresh report, so its rows can come from the second pass alone.
  Report second;
  ASSERT_TRUE(pass(&second, &error)) << error;
  EXPECT_EQ(rows(second),
            (std::vector<std::vector<std::string>>{{stray, "unknown", kUnrecognized}}));
}

}  // namespace
}  // namespace device_artifact_lifecycle
