// Holders of an artifact that neither the tool's own mount table nor the
// process tree of the main threads shows: mounts made in other mount
// namespaces, mounts whose source is the artifact, descriptors in a thread's
// own table, and processes that the proc mount hides from the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/report_reader.h"
#include "tests/support/temp_tree.h"

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::Report;
using tarnwick_test::BindMount;
using tarnwick_test::CommandResult;
using tarnwick_test::exists;
using tarnwick_test::HelperProcess;
using tarnwick_test::readReport;
using tarnwick_test::Scene;

constexpr char kElsewhere[] = "artifact intersects a mount in another namespace";
constexpr char kMountedElsewhere[] = "artifact is mounted elsewhere";
constexpr char kPackage[] = "package bytes";

// What keeps an artifact in place for the life of one case.
struct Holders {
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  std::vector<std::unique_ptr<BindMount>> binds;
  bool ready() const {
    for (const auto& helper : helpers) {
      if (!helper->ready()) return false;
    }
    for (const auto& bind : binds) {
      if (!bind->mounted()) return false;
    }
    return true;
  }
};

// apply of a manifest that retires the artifact leaves it, with one row
// that says why, and the holder still sees what it wrote.
TEST(HiddenHolders, MountsAnywhereKeepTheArtifact) {
  struct Case {
    const char* name;
    bool directory;
    std::function<void(Scene&, const std::string&, Holders*)> hold;
    const char* reason;
  };
  const Case cases[] = {
      {"tmpfs over an empty directory in another namespace", true,
       [](Scene&, const std::string& artifact, Holders* h) {
         h->helpers.push_back(tarnwick_test::mountElsewhere(artifact));
       },
       kElsewhere},
      {"file with a bind mount over it in another namespace", false,
       [](Scene& s, const std::string& artifact, Holders* h) {
         h->helpers.push_back(
             tarnwick_test::bindElsewhere(s.tree().file("other", "other bytes"), artifact));
       },
       kElsewhere},
      {"directory bound elsewhere in this namespace", true,
       [](Scene& s, const std::string& artifact, Holders* h) {
         h->binds.push_back(std::make_unique<BindMount>(artifact, s.tree().directory("out")));
       },
       kMountedElsewhere},
      {"file bound over another file in this namespace", false,
       [](Scene& s, const std::string& artifact, Holders* h) {
         h->binds.push_back(std::make_unique<BindMount>(artifact, s.tree().file("conf", "")));
       },
       kMountedElsewhere},
      {"directory bound elsewhere in another namespace", true,
       [](Scene& s, const std::string& artifact, Holders* h) {
         h->helpers.push_back(tarnwick_test::bindElsewhere(artifact, s.tree().directory("out")));
       },
       kMountedElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string artifact =
        c.directory ? scene.directory("session") : scene.file("app.apk", kPackage);
    const std::vector manifest = {tarnwick_test::retiredEntry(artifact, "session finished")};
    Holders holders;
    c.hold(scene, artifact, &holders);
    ASSERT_TRUE(holders.ready());
    const CommandResult result = scene.run("apply", manifest);
    EXPECT_EQ(result.status, 2) << result.err;
    Report report;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out;
    ASSERT_EQ(report.items.size(), 1u) << result.out;
    EXPECT_EQ(report.items[0].disposition, "recovery-pending");
    EXPECT_EQ(report.items[0].reason, c.reason);
    EXPECT_TRUE(exists(artifact));
    EXPECT_EQ(scene.receiptLeftovers(), std::vector<std::string>{});
    if (c.reason == kElsewhere && c.directory) {
      EXPECT_EQ(tarnwick_test::readThroughHelper(*holders.helpers[0], artifact),
                "written inside the other namespace\n");
    }
  }
}

// A thread that made its descriptor table its own holds the artifact with a
// descriptor that takes no lease (O_PATH) and so is seen only in that table.
TEST(HiddenHolders, APathDescriptorInAThreadsOwnTableKeepsTheFile) {
  Scene scene;
  const std::string artifact = scene.file("app.apk", kPackage);
  const std::vector manifest = {tarnwick_test::retiredEntry(artifact, "session finished")};
  CommandResult result;
  {
    const HelperProcess holder(
        [artifact] {
          return ::unshare(CLONE_FILES) == 0 && ::open(artifact.c_str(), O_PATH | O_CLOEXEC) >= 0;
        },
        HelperProcess::Kind::kSecondThread);
    ASSERT_TRUE(holder.ready());
    result = scene.run("apply", manifest);
  }
  EXPECT_EQ(result.status, 0) << result.err;
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  ASSERT_EQ(report.items.size(), 1u) << result.out;
  EXPECT_EQ(report.items[0].disposition, "active-required");
  EXPECT_EQ(report.items[0].reason, "live process file descriptor");
  EXPECT_TRUE(exists(artifact));
}

// The tool run by an ordinary user (65534) through a proc mount of its own
// with the given options, in a mount namespace of its own.
constexpr uid_t kUser = 65534;

CommandResult runAsUser(const std::string& procOptions, const std::vector<std::string>& args) {
  const std::string script = "mount -t proc -o " + procOptions +
                             " proc /proc && exec setpriv --reuid=65534 --regid=65534 "
                             "--clear-groups --inh-caps=-all --bounding-set=-all -- \"$@\"";
  std::vector<std::string> command = {"--mount", "sh", "-c", script, "sh"};
  if (!tarnwick_test::toolRunner().empty()) command.push_back(tarnwick_test::toolRunner());
  command.push_back(tarnwick_test::toolBinary());
  command.insert(command.end(), args.begin(), args.end());
  return tarnwick_test::runProgram("unshare", command);
}

// A tmp root and a receipt root that belong to the ordinary user, in a tree
// that user can reach.
struct UserScene {
  UserScene() {
    EXPECT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    tmp = owned(tree.directory("tmp"));
    receipts = tree.at("receipts");
    work = owned(tree.directory("work"));
  }
  std::string owned(const std::string& path) const {
    EXPECT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    return path;
  }
  std::vector<std::string> roots() const {
    return {"--tmp-root", tmp, "--receipt-root", work + "/receipts"};
  }
  tarnwick_test::TempTree tree;
  std::string tmp;
  std::string receipts;
  std::string work;
};

// With "hidepid" at invisible or ptraceable, another user's processes are
// missing from the listing; a caller that is not root, not in the mount's
// group and without CAP_SYS_PTRACE cannot tell that the inventory is
// complete. A directory that a hidden root process works in stays, and a
// receipt whose owner it cannot see is not taken for ended.
TEST(HiddenHolders, AProcessListThatHidesOtherUsersIsNoInventory) {
  for (const char* options : {"hidepid=invisible", "hidepid=ptraceable", "hidepid=2"}) {
    SCOPED_TRACE(options);
    UserScene scene;
    const std::string session = scene.owned(scene.tree.directory("tmp/session"));
    const std::string manifest = scene.owned(scene.tree.file(
        "work/manifest.json",
        tarnwick_test::manifestJson({tarnwick_test::retiredEntry(session, "session finished")})));
    const HelperProcess worker([session] { return ::chdir(session.c_str()) == 0; });
    ASSERT_TRUE(worker.ready());
    std::vector<std::string> args = {"apply", manifest};
    const std::vector<std::string> roots = scene.roots();
    args.insert(args.end(), roots.begin(), roots.end());
    const CommandResult result = runAsUser(options, args);
    Report report;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out << result.err;
    ASSERT_EQ(report.items.size(), 1u) << result.out;
    EXPECT_EQ(report.items[0].disposition, "active-required");
    EXPECT_EQ(report.items[0].reason, "process inventory unavailable");
    EXPECT_TRUE(exists(session));
  }
}

// With --kernel-proof a granted write lease decides for a regular file where
// the process list hides processes; a directory has no lease and stays.
TEST(HiddenHolders, KernelProofLetsTheLeaseDecideForAFileOnly) {
  UserScene scene;
  const std::string file = scene.owned(scene.tree.file("tmp/app.apk", kPackage));
  const std::string session = scene.owned(scene.tree.directory("tmp/session"));
  const std::string manifest = scene.owned(scene.tree.file(
      "work/manifest.json",
      tarnwick_test::manifestJson({tarnwick_test::retiredEntry(session, "session finished"),
                                   tarnwick_test::retiredEntry(file, "upload finished")})));
  std::vector<std::string> args = {"apply", manifest, "--kernel-proof"};
  const std::vector<std::string> roots = scene.roots();
  args.insert(args.end(), roots.begin(), roots.end());
  const CommandResult result = runAsUser("hidepid=invisible", args);
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out << result.err;
  ASSERT_EQ(report.items.size(), 2u) << result.out;
  for (const auto& item : report.items) {
    if (item.identity.directory) {
      EXPECT_EQ(item.disposition, "active-required");
      EXPECT_EQ(item.reason, "process inventory unavailable");
    } else {
      EXPECT_EQ(item.disposition, "deleted") << item.reason;
    }
  }
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(exists(session));
}

TEST(HiddenHolders, AReceiptOwnerThatCannotBeSeenHasNotEnded) {
  UserScene scene;
  const std::string artifact = scene.tree.file("tmp/app.apk", kPackage);
  Identity identity;
  ASSERT_TRUE(device_artifact_lifecycle::inspectIdentity(artifact, &identity, 1024, nullptr));
  scene.owned(artifact);
  const HelperProcess owner([] { return true; });
  ASSERT_TRUE(owner.ready());
  // The owner's start time as the kernel has it, from the test's own view.
  const std::string stat =
      tarnwick_test::readFile("/proc/" + std::to_string(owner.pid()) + "/stat");
  std::size_t at = stat.rfind(')') + 2;
  for (int field = 3; field < 22; ++field) at = stat.find(' ', at) + 1;
  tarnwick_test::Owner recorded;
  recorded.boot = tarnwick_test::currentBoot();
  recorded.pid = owner.pid();
  recorded.start = std::stoull(stat.substr(at, stat.find(' ', at) - at));
  const std::string receipts = scene.owned(scene.tree.directory("work/receipts"));
  scene.owned(tarnwick_test::writeRecord(receipts, "lease-abc123.json",
                                         tarnwick_test::receiptRecord(identity, recorded)));
  std::vector<std::string> args = {"reconcile"};
  const std::vector<std::string> roots = scene.roots();
  args.insert(args.end(), roots.begin(), roots.end());
  const CommandResult result = runAsUser("hidepid=invisible", args);
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out << result.err;
  ASSERT_EQ(report.items.size(), 1u) << result.out;
  EXPECT_EQ(report.items[0].disposition, "active-required");
  EXPECT_EQ(report.items[0].reason, "process inventory unavailable");
  EXPECT_TRUE(exists(artifact));
  EXPECT_TRUE(exists(receipts + "/lease-abc123.json"));
}

}  // namespace
