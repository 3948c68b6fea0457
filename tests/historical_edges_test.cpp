// The historical pass around its decision table: the hash budget, duplicate
// manifest paths, mount boundaries, failures of the tmp root and of its
// inventory, refused manifests, and calls that only the library can make.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/report_reader.h"
#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::CommandResult;
using tarnwick_test::exists;
using tarnwick_test::readReport;
using tarnwick_test::retiredEntry;
using tarnwick_test::rowFor;
using tarnwick_test::runTool;
using tarnwick_test::Scene;
using tarnwick_test::TempTree;

constexpr char kEvidence[] = "nightly job 9 finished";
constexpr char kEmptyReport[] =
    "{\"complete\":true,\"deleted\":0,\"deleted_bytes\":0,\"active_required\":0,"
    "\"active_bytes\":0,\"recovery_pending\":0,\"recovery_bytes\":0,\"unknown\":0,"
    "\"unknown_bytes\":0,\"items\":[]}\n";

ManifestEntry retired(const std::string& path) {
  return retiredEntry(path, kEvidence);
}

// Three retired files of 60, 50 and 40 bytes in the order the pass settles
// them, with 100 bytes to hash: the first and the third fit, the second not.
TEST(HistoricalPass, HashBudgetSkipsWhatDoesNotFitAndGoesOn) {
  Scene scene;
  const std::vector<std::string> names = {"a", "b", "c"};
  for (const std::string& name : names) scene.file(name, "");
  // The settling order is the reverse of the directory's listing order,
  // which only the tool's own report tells; the sizes follow it.
  const CommandResult order = scene.runWithoutManifest("scan");
  Report listed;
  ASSERT_TRUE(readReport(order.out, &listed)) << order.out;
  ASSERT_EQ(listed.items.size(), 3u);
  const std::size_t sizes[] = {60, 50, 40};
  std::vector<std::string> settled;
  std::vector<ManifestEntry> manifest;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& path = listed.items[i].identity.path;
    // Rewritten in place, so that the listing order stays as it was.
    const task_workspace::detail::Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::write(file.get(), std::string(sizes[i], 'x').data(), sizes[i]),
              static_cast<ssize_t>(sizes[i]));
    settled.push_back(path);
    manifest.push_back(retired(path));
  }

  const CommandResult result = scene.run("scan", manifest, {"--max-bytes", "100"});
  EXPECT_EQ(result.status, 0);
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  ASSERT_EQ(report.items.size(), 3u);
  const char* reasons[] = {"verified retired artifact; deletion not requested",
                           "hash budget exhausted",
                           "verified retired artifact; deletion not requested"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(settled[i]);
    EXPECT_EQ(report.items[i].identity.path, settled[i]);
    EXPECT_EQ(report.items[i].disposition, "recovery-pending");
    EXPECT_EQ(report.items[i].reason, reasons[i]);
    // Only what was hashed carries a digest.
    EXPECT_EQ(report.items[i].identity.sha256.empty(), i == 1);
  }
}

TEST(HistoricalPass, DuplicateManifestPaths) {
  struct Case {
    const char* name;
    const char* duplicated;  // relative to the tmp root
    std::vector<std::string> options;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"listed and unprotected", "d", {}, true},
      {"not in the tmp root", "gone", {}, false},
      {"protected", "d", {"--protect", "PROTECT"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.directory("d");
    scene.file("d/unnamed", "settled before its directory");
    const ManifestEntry twice = retired(scene.at("d"));
    ManifestEntry elsewhere = twice;
    elsewhere.identity.path = scene.at(c.duplicated);
    std::vector<std::string> options = c.options;
    for (std::string& option : options) {
      if (option == "PROTECT") option = scene.at("d");
    }

    const CommandResult result = scene.run("apply", {elsewhere, twice, elsewhere}, options);
    Report report;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out;
    EXPECT_TRUE(exists(scene.at("d/unnamed")));
    if (c.fails) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "duplicate manifest path\n");
      // The row added before the duplicate was met stays.
      ASSERT_EQ(report.items.size(), 1u);
      EXPECT_EQ(report.items[0].identity.path, scene.at("d/unnamed"));
      EXPECT_EQ(report.items[0].disposition, "unknown");
      EXPECT_TRUE(exists(scene.at("d")));
    } else {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(report.items.size(), 2u);
    }
  }
}

// A file system mounted at a directory of the tmp root: the directory is on
// another device, and nothing on it is ever listed.
TEST(HistoricalPass, MountPointIsAMountBoundary) {
  Scene scene;
  const std::string mountPoint = scene.directory("mnt");
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  scene.file("mnt/inside", "on another file system");
  const std::vector<ManifestEntry> manifest = {retired(mountPoint),
                                               retired(scene.at("mnt/inside"))};
  const CommandResult result = scene.run("apply", manifest);
  const bool insideRemains = exists(scene.at("mnt/inside"));
  ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);

  EXPECT_EQ(result.status, 2);
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].identity.path, mountPoint);
  EXPECT_EQ(report.items[0].disposition, "unknown");
  EXPECT_EQ(report.items[0].reason, "historical identity mismatch or mount boundary");
  EXPECT_TRUE(insideRemains);
  EXPECT_TRUE(exists(mountPoint));
}

TEST(HistoricalPass, TmpRootAndInventoryFailures) {
  Scene scene;
  scene.file("a", "1");
  scene.file("b", "2");
  const std::string link = scene.tree().symlink(scene.tmpRoot(), "link-to-tmp");
  const std::string manifest = scene.tree().file("manifest.json", "[]");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"tmp root through a link", {"--tmp-root", link}, "tmp root unavailable\n"},
      {"tmp root missing", {"--tmp-root", scene.tree().at("none")}, "tmp root unavailable\n"},
      {"tmp root relative", {"--tmp-root", "tmp"}, "tmp root unavailable\n"},
      {"inventory over its limit",
       {"--tmp-root", scene.tmpRoot(), "--max-entries", "1"},
       "tmp inventory entry limit\n"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"scan", "apply"}) {
      SCOPED_TRACE(std::string(c.name) + " " + command);
      std::vector<std::string> args = {command, manifest};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const CommandResult result = runTool(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, c.error);
      Report report;
      ASSERT_TRUE(readReport(result.out, &report)) << result.out;
      EXPECT_TRUE(report.items.empty());
      // A pass that failed saw nothing.
      EXPECT_FALSE(report.complete);
    }
  }
  EXPECT_TRUE(exists(scene.at("a")));
}

TEST(HistoricalPass, ScanWithoutManifest) {
  Scene scene;
  CommandResult result = scene.runWithoutManifest("scan");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kEmptyReport);

  scene.directory("keep");
  scene.file("keep/state", "bound");
  scene.file("loose", "unknown origin");
  result = scene.runWithoutManifest("scan", {"--protect", scene.at("keep")});
  EXPECT_EQ(result.status, 0) << "scan never exits 2";
  EXPECT_EQ(result.err, "");
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  EXPECT_FALSE(report.complete);
  ASSERT_EQ(report.items.size(), 3u);
  const std::map<std::string, const char*> expected = {
      {"keep", "active-required"}, {"keep/state", "active-required"}, {"loose", "unknown"}};
  for (const auto& [relative, disposition] : expected) {
    const Item* item = rowFor(report, scene.at(relative));
    ASSERT_NE(item, nullptr) << relative;
    EXPECT_EQ(item->disposition, disposition) << relative;
  }
}

// A manifest that is refused stops the run before anything is listed, so
// there is no report and the retired file stays.
TEST(HistoricalPass, RefusedManifestsScanNothing) {
  Scene scene;
  const std::string file = scene.file("app.apk", "package bytes");
  const std::string good = tarnwick_test::manifestJson({retired(file)});
  const TempTree& tree = scene.tree();
  const std::string goodPath = tree.file("good.json", good);
  tree.directory("real");
  tree.file("real/m.json", good);
  tree.symlink(tree.at("real"), "via");
  tree.file("linked.json", good);
  ASSERT_EQ(::link(tree.at("linked.json").c_str(), tree.at("second-name").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a link", tree.symlink(goodPath, "link.json"), "unsafe or unreadable manifest"},
      {"reached through a link", tree.at("via/m.json"), "unsafe or unreadable manifest"},
      {"writable by others", tree.file("open.json", good, 0666), "unsafe or unreadable manifest"},
      {"hard-linked", tree.at("linked.json"), "unsafe or unreadable manifest"},
      {"too large", tree.file("large.json", good + std::string(524288, ' ')),
       "unsafe or unreadable manifest"},
      {"missing", tree.at("none.json"), "unsafe or unreadable manifest"},
      {"not strict JSON", tree.file("comma.json", good.substr(0, good.size() - 1) + ",]"),
       "invalid historical manifest"},
      {"not an array", tree.file("object.json", "{}"), "invalid historical manifest"},
      {"a bad element", tree.file("bad.json", "[{\"path\":\"" + file + "\"}]"),
       "incomplete historical manifest entry"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"scan", "apply"}) {
      SCOPED_TRACE(std::string(c.name) + " " + command);
      const CommandResult result = runTool(
          {command, c.path, "--tmp-root", scene.tmpRoot(), "--receipt-root", scene.receiptRoot()});
      EXPECT_EQ(result.status, 64);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, std::string(c.error) + "\n");
    }
  }
  EXPECT_TRUE(exists(file));
  EXPECT_FALSE(exists(scene.receiptRoot()));
  // The same manifest from a safe file is acted on.
  EXPECT_EQ(runTool({"apply", goodPath, "--tmp-root", scene.tmpRoot(), "--receipt-root",
                     scene.receiptRoot()})
                .status,
            0);
  EXPECT_FALSE(exists(file));
}

TEST(ReconcileHistorical, RefusesWhatOnlyACallerCanHandIn) {
  TempTree tree;
  Options options;
  options.tmpRoot = tree.path();
  options.maxEntries = 2;
  std::string error;
  EXPECT_FALSE(reconcileHistorical(options, {}, false, nullptr, &error));
  EXPECT_EQ(error, "invalid manifest or report");

  const std::string file = tree.file("a", "x");
  Report report;
  error.clear();
  EXPECT_FALSE(reconcileHistorical(options, {retired(file), retired(file), retired(file)}, true,
                                   &report, &error));
  EXPECT_EQ(error, "invalid manifest or report");
  EXPECT_TRUE(report.items.empty());
  EXPECT_FALSE(report.complete);
  EXPECT_TRUE(exists(file));

  // A null error text changes nothing else.
  EXPECT_TRUE(reconcileHistorical(options, {retired(file)}, false, &report, nullptr));
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].reason, "verified retired artifact; deletion not requested");
}

// A process whose descriptors cannot be listed might hold the artifact: the
// pass then keeps it, whatever the manifest says. A fake process tree stands
// for such a process, so the test does not depend on the machine having one.
TEST(ReconcileHistorical, UnreadableProcessKeepsTheArtifact) {
  TempTree tree;
  const std::string tmp = tree.directory("tmp");
  const std::string file = tree.file("tmp/app.apk", "package bytes");
  tree.directory("proc");
  tree.directory("proc/4242");
  // A file where the descriptor directory should be: it cannot be listed.
  tree.file("proc/4242/fd", "");
  Options options;
  options.tmpRoot = tmp;
  options.receiptRoot = tree.at("receipts");
  options.procRoot = tree.at("proc");
  Report report;
  std::string error;
  ASSERT_TRUE(reconcileHistorical(options, {retired(file)}, true, &report, &error)) << error;
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].disposition, "active-required");
  EXPECT_EQ(report.items[0].reason, "live process descriptors unavailable");
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(exists(file));
}

}  // namespace
}  // namespace device_artifact_lifecycle
