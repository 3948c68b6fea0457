// The decisions of the historical pass, through the built binary: one table
// row per outcome, each on a fresh tree, checking the rows' disposition,
// reason and carried identity, what remains on disk and the exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/paths.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/report_reader.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::CommandResult;
using tarnwick_test::exists;
using tarnwick_test::kForeignDigest;
using tarnwick_test::readReport;
using tarnwick_test::retiredEntry;
using tarnwick_test::rowFor;
using tarnwick_test::Scene;
using task_workspace::detail::Fd;

// Files are handed to this user with chown, which needs privilege, so the table has to run as root
// or with that capability.
constexpr uid_t kOtherUser = 65534;
// retired() puts this text in the entries it makes, and a "deleted" row must give the same text as
// its reason, so the evidence is followed from manifest to report.
constexpr char kEvidence[] = "build 4711 finished; its artifacts are retired";

// The reasons are compared as whole strings with the report, so a change of wording in the binary
// has to be made here as well.
constexpr char kProtected[] =
    "protected current binding, recovery input, or verified unrelated file";
constexpr char kNoEvidence[] = "no authenticated historical ownership evidence";
constexpr char kNotRetired[] = "artifact retirement is not established";
constexpr char kRecordedMismatch[] = "historical identity mismatch or mount boundary";
constexpr char kFreshMismatch[] = "historical hash or file identity mismatch";
constexpr char kNotRequested[] = "verified retired artifact; deletion not requested";
constexpr char kRemovalFailed[] = "artifact changed, remained nonempty, or removal was not durable";
constexpr char kElsewhere[] = "open file description elsewhere";
constexpr char kQuarantineLocked[] = "quarantine is unavailable or crosses mount boundary";

using Manifest = std::vector<ManifestEntry>;

// Builders return a Manifest, and gtest's ASSERT macros work only in functions that return void.
// Throwing ends the test before a half-built tree can give misleading rows; a failed rename reads
// "cannot rename".
void must(bool done, const char* step) {
  if (!done) throw std::runtime_error(std::string("cannot ") + step);
}

// The entry describes the path as it is at the moment of the call, so a builder that needs an
// outdated record calls this first and changes the tree afterwards.
ManifestEntry retired(const std::string& path) {
  return retiredEntry(path, kEvidence);
}

// Which identity a row must carry: the one listed by the inventory (link
// status, no digest) or the fresh inspection (with the digest).
enum class Carries { kListed, kFresh };

// One expected report row. Rows are looked up in the report by path, so their order within a case
// carries no meaning.
struct Row {
  const char* relative;
  const char* disposition;
  const char* reason;
  Carries carries;
  bool remains;
};

// One run of the binary. The status is kept apart from the rows because it does not follow from
// them alone: a scan with pending rows exits with 0, an apply with pending rows with 2.
struct Case {
  const char* name;
  const char* command;
  // Builds the tmp tree and returns the manifest; may add options.
  std::function<Manifest(Scene&, std::vector<std::string>*)> build;
  std::vector<Row> rows;
  int status;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"protected path, what it holds and what holds it",
       "apply",
       [](Scene& s, std::vector<std::string>* options) {
         // Only the middle directory is protected, yet three rows must stay: the file because it
         // lies inside, "bound" because removing it would take the protected directory along. All
         // are listed as retired, so protection has to win over retirement.
         s.directory("bound");
         s.directory("bound/lib");
         s.file("bound/lib/native.so", "native code");
         *options = {"--protect", s.at("bound/lib")};
         return Manifest{retired(s.at("bound")), retired(s.at("bound/lib")),
                         retired(s.at("bound/lib/native.so"))};
       },
       {{"bound/lib/native.so", "active-required", kProtected, Carries::kListed, true},
        {"bound/lib", "active-required", kProtected, Carries::kListed, true},
        {"bound", "active-required", kProtected, Carries::kListed, true}},
       0},
      {"no manifest entry",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // No entry names this file, so it must be reported and kept, and this one unknown row is
         // enough for status 2.
         s.file("stray.log", "written by someone");
         // An entry for a path that is not in the tmp root gets no row.
         return Manifest{retiredEntry(s.tree().file("elsewhere", "x"), kEvidence)};
       },
       {{"stray.log", "unknown", kNoEvidence, Carries::kListed, true}},
       2},
      {"retirement not established",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // Either half missing keeps a file: this entry has evidence but a false flag, the next
         // one has the flag but no evidence.
         ManifestEntry kept = retired(s.file("kept.apk", "still needed"));
         kept.retired = false;
         ManifestEntry unproven = retired(s.file("unproven.apk", "who says so"));
         unproven.evidence.clear();
         return Manifest{kept, unproven};
       },
       {{"kept.apk", "recovery-pending", kNotRetired, Carries::kListed, true},
        {"unproven.apk", "recovery-pending", kNotRetired, Carries::kListed, true}},
       2},
      {"recorded identity differs",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // The file has 5 bytes and the entry claims 6, so the size alone tells them apart.
         ManifestEntry resized = retired(s.file("resized", "12345"));
         resized.identity.bytes += 1;
         ManifestEntry unhashed = retired(s.file("unhashed", "no digest recorded"));
         unhashed.identity.sha256.clear();
         // fromStat gives a directory 0 bytes, so a recorded 4096 cannot match, whatever size the
         // file system reports.
         ManifestEntry sized = retired(s.directory("sized"));
         sized.identity.bytes = 4096;
         // Another file now has the name: same content, new inode.
         const ManifestEntry replaced = retired(s.file("replaced", "same content"));
         // Made while the first file still exists, so the two cannot share an inode number. The
         // rename then puts the new inode under the recorded path.
         s.file("replacement", "same content");
         must(::rename(s.at("replacement").c_str(), s.at("replaced").c_str()) == 0, "rename");
         // The entry is for the link, whose target lies outside the tmp root. A listed link has no
         // digest either, and the entry must be refused even so.
         ManifestEntry link = retired(s.symlink(s.tree().file("target", "t"), "link"));
         link.identity.sha256.clear();
         return Manifest{resized, unhashed, sized, replaced, link};
       },
       {{"resized", "unknown", kRecordedMismatch, Carries::kListed, true},
        {"unhashed", "unknown", kRecordedMismatch, Carries::kListed, true},
        {"sized", "unknown", kRecordedMismatch, Carries::kListed, true},
        {"replaced", "unknown", kRecordedMismatch, Carries::kListed, true},
        {"link", "unknown", kRecordedMismatch, Carries::kListed, true}},
       2},
      {"fresh identity differs, or is not an owned file or directory",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // The entry is taken before the rewrite. "original" and "modified" are both 8 bytes, so
         // path, inode and size still agree and only hashing the content shows the change.
         const ManifestEntry rewritten = retired(s.file("rewritten", "original"));
         // Rewritten in place: same inode, same size, other content.
         const Fd out(::open(s.at("rewritten").c_str(), O_WRONLY | O_CLOEXEC));
         must(::pwrite(out.get(), "modified", 8, 0) == 8, "rewrite");
         // An identity has no owner field, so the recorded values still agree after the chown and
         // the refusal has to come from the fresh inspection.
         const std::string foreign = s.file("foreign", "another user's file");
         must(::chown(foreign.c_str(), kOtherUser, kOtherUser) == 0, "chown");
         must(::mknod(s.at("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0, "mknod");
         // A plain open of a FIFO for reading blocks until a writer arrives, so a pass that did
         // this would hang here.
         must(::mkfifo(s.at("fifo").c_str(), 0600) == 0, "mkfifo");
         s.symlink(s.tree().file("outside.apk", "kept outside"), "link-to-file");
         s.symlink(s.tree().directory("outside"), "link-to-directory");
         // Gets no row of its own: a pass that went through the directory link would report it and
         // fail the row count.
         s.tree().file("outside/inside.apk", "never reached");
         // A directory's digest is empty, so a recorded one is a mismatch although the other
         // fields agree.
         ManifestEntry digested = retired(s.directory("digested"));
         digested.identity.sha256 = kForeignDigest;
         return Manifest{rewritten,
                         retired(foreign),
                         retired(s.at("device")),
                         retired(s.at("fifo")),
                         retired(s.at("link-to-file")),
                         retired(s.at("link-to-directory")),
                         digested};
       },
       {{"rewritten", "unknown", kFreshMismatch, Carries::kListed, true},
        {"foreign", "unknown", kFreshMismatch, Carries::kListed, true},
        {"device", "unknown", kFreshMismatch, Carries::kListed, true},
        {"fifo", "unknown", kFreshMismatch, Carries::kListed, true},
        {"link-to-file", "unknown", kFreshMismatch, Carries::kListed, true},
        {"link-to-directory", "unknown", kFreshMismatch, Carries::kListed, true},
        {"digested", "unknown", kFreshMismatch, Carries::kListed, true}},
       2},
      {"live reference",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // The entries for both paths are in order, so only the live use keeps them. Such rows
         // count as settled, hence status 0.
         const std::string held = s.file("held.apk", "opened by a running process");
         const std::string cwd = s.directory("cwd");
         s.hold(held, Scene::Hold::kDescriptor);
         s.hold(cwd, Scene::Hold::kWorkingDirectory);
         return Manifest{retired(held), retired(cwd)};
       },
       {{"held.apk", "active-required", "live process file descriptor", Carries::kFresh, true},
        {"cwd", "active-required", "live process executable or cwd", Carries::kFresh, true}},
       0},
      {"uses that the main thread does not show",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // Four uses share two reasons: the thread's descriptor and the file in a socket message
         // count as open elsewhere, while the thread's working directory and the root directory
         // are both reported as executable or cwd.
         const std::string table = s.file("thread.apk", "opened by a thread of its own");
         const std::string flight = s.file("flight.apk", "in a socket message");
         const std::string cwd = s.directory("thread-cwd");
         const std::string root = s.directory("root");
         s.hold(table, Scene::Hold::kThreadDescriptor);
         s.hold(flight, Scene::Hold::kInFlight);
         s.hold(cwd, Scene::Hold::kThreadWorkingDirectory);
         s.hold(root, Scene::Hold::kRootDirectory);
         return Manifest{retired(table), retired(flight), retired(cwd), retired(root)};
       },
       {{"thread.apk", "active-required", kElsewhere, Carries::kFresh, true},
        {"flight.apk", "active-required", kElsewhere, Carries::kFresh, true},
        {"thread-cwd", "active-required", "live process executable or cwd", Carries::kFresh, true},
        {"root", "active-required", "live process executable or cwd", Carries::kFresh, true}},
       0},
      {"scan of verified retired artifacts",
       "scan",
       [](Scene& s, std::vector<std::string>*) {
         // The next case builds the same session tree and deletes it, so the pair shows that the
         // command decides whether verified artifacts go.
         s.directory("session");
         s.file("session/app.apk", "package bytes");
         return Manifest{retired(s.at("session")), retired(s.at("session/app.apk"))};
       },
       {{"session/app.apk", "recovery-pending", kNotRequested, Carries::kFresh, true},
        {"session", "recovery-pending", kNotRequested, Carries::kFresh, true}},
       0},
      {"apply removes a directory after the file inside it",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // The manifest names the directory before its file, but a directory can be removed only
         // when empty, so the pass has to find the right order itself.
         s.directory("session");
         s.file("session/app.apk", "package bytes");
         s.file("empty.log", "");
         return Manifest{retired(s.at("session")), retired(s.at("session/app.apk")),
                         retired(s.at("empty.log"))};
       },
       {{"session/app.apk", "deleted", kEvidence, Carries::kFresh, false},
        {"session", "deleted", kEvidence, Carries::kFresh, false},
        {"empty.log", "deleted", kEvidence, Carries::kFresh, false}},
       0},
      {"removal fails",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         // The file inside has no entry and stays, so the directory cannot be emptied. The
         // directory itself was verified, which is why its row carries the fresh identity and is
         // pending, not unknown.
         s.directory("full");
         s.file("full/unnamed", "not in the manifest");
         return Manifest{retired(s.at("full"))};
       },
       {{"full/unnamed", "unknown", kNoEvidence, Carries::kListed, true},
        {"full", "recovery-pending", kRemovalFailed, Carries::kFresh, true}},
       2},
      {"another run holds the receipt root's lock",
       "apply",
       [](Scene& s, std::vector<std::string>*) {
         const std::string file = s.file("locked.apk", "package bytes");
         // Taken before the run starts. The row still carries the fresh identity, so verification
         // must succeed and only the removal be barred.
         s.holdRunLock();
         return Manifest{retired(file)};
       },
       {{"locked.apk", "recovery-pending", kQuarantineLocked, Carries::kFresh, true}},
       2},
  };
  return kCases;
}

// Uses lstat, so a link is described and not its target. The digest stays empty, because no
// content is read.
Identity listedIdentity(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return fromStat(path, status);
}

TEST(HistoricalPass, DecisionTable) {
  // A failed ASSERT in this loop leaves the whole test and skips the later cases; a failed EXPECT
  // lets the case go on.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Scene scene;
    std::vector<std::string> options;
    const Manifest manifest = c.build(scene, &options);

    // The identities the rows must carry, taken before anything is removed.
    std::vector<Identity> expected;
    // expected[i] belongs to c.rows[i], and the checks after the run rely on that shared index.
    for (const Row& row : c.rows) {
      const std::string path = scene.at(row.relative);
      expected.push_back(row.carries == Carries::kListed ? listedIdentity(path)
                                                         : retired(path).identity);
    }

    // Files outside the tmp root that links in it point to.
    std::map<std::string, std::string> outside;
    // These names come from different cases. Only those the current case has created are
    // remembered, so the map is empty for cases without links.
    for (const char* name : {"target", "outside.apk", "outside/inside.apk"}) {
      const std::string path = scene.tree().at(name);
      if (exists(path)) outside[path] = tarnwick_test::readFile(path);
    }

    const CommandResult result = scene.run(c.command, manifest, options);
    EXPECT_EQ(result.status, c.status) << result.out;
    // Runs that end with status 2 must keep stderr empty too; their outcome is told by the report
    // and the status.
    EXPECT_EQ(result.err, "");
    Report report;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out;
    // The lookups by path below would not notice a surplus row, so the count is checked as well.
    EXPECT_EQ(report.items.size(), c.rows.size()) << result.out;
    // Worked out from the dispositions, not from the status: the scan case has two pending rows,
    // so complete must be false although the run exits with 0.
    bool settled = true;
    for (const Row& row : c.rows) {
      const std::string disposition = row.disposition;
      settled = settled && (disposition == "deleted" || disposition == "active-required");
    }
    EXPECT_EQ(report.complete, settled);

    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Row& row = c.rows[i];
      SCOPED_TRACE(row.relative);
      const std::string path = scene.at(row.relative);
      const Item* item = rowFor(report, path);
      ASSERT_NE(item, nullptr) << result.out;
      EXPECT_EQ(item->disposition, row.disposition);
      EXPECT_EQ(item->reason, row.reason);
      // The digest is compared too. For a listed row the expected digest is empty, so a row that
      // carries a hash there fails.
      EXPECT_TRUE(identityMatches(item->identity, expected[i], true))
          << "carried " << item->identity.inode << " " << item->identity.sha256 << ", expected "
          << expected[i].inode << " " << expected[i].sha256;
      EXPECT_EQ(exists(path), row.remains);
    }
    // Everything inside a directory is settled before the directory.
    for (std::size_t inner = 0; inner < report.items.size(); ++inner) {
      // Looks at each earlier row, not just the neighbour, as siblings may come between. With the
      // file first, the test asks whether the directory is under the file, which is false; with
      // the directory first, the file is under it and the check fails.
      for (std::size_t outer = 0; outer < inner; ++outer) {
        EXPECT_FALSE(under(report.items[inner].identity.path, report.items[outer].identity.path))
            << report.items[inner].identity.path << " after its directory";
      }
    }
    // Links are never followed: what they point to is untouched.
    for (const auto& [path, content] : outside) {
      EXPECT_EQ(tarnwick_test::readFile(path), content) << path;
    }
    if (std::string(c.command) == "scan") {
      EXPECT_FALSE(exists(scene.receiptRoot())) << "scan changes nothing";
    }
    // Holds for each case, so a run that failed a removal or found the lock taken must leave
    // nothing behind either.
    EXPECT_TRUE(scene.receiptLeftovers().empty()) << "no reap record or quarantine entry left";
  }
}

}  // namespace
}  // namespace device_artifact_lifecycle
