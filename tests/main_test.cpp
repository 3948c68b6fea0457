#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"

namespace {

using tarnwick_test::CommandResult;
using tarnwick_test::runToolInShell;
using tarnwick_test::Scene;

constexpr char kNarrowUmask[] = "umask 0277 && exec \"$0\" \"$@\"";

mode_t permissionBits(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The caller's umask must not narrow what the tool creates for itself: a
// receipt root or lock file created 0500 or 0400 would fail every later run.
TEST(Main, CreationModesDoNotDependOnTheUmask) {
  Scene scene;
  const std::string file = scene.file("app.apk", "package bytes");
  const std::string manifest = scene.tree().file(
      "retire.json", tarnwick_test::manifestJson({tarnwick_test::retiredEntry(file, "task 3")}));
  const std::vector<std::string> roots = {"--tmp-root", scene.tmpRoot(), "--receipt-root",
                                          scene.receiptRoot()};

  std::vector<std::string> args = {"apply", manifest};
  args.insert(args.end(), roots.begin(), roots.end());
  CommandResult result = runToolInShell(kNarrowUmask, args);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_FALSE(tarnwick_test::exists(file));
  EXPECT_EQ(permissionBits(scene.receiptRoot()), 0700u);
  EXPECT_EQ(permissionBits(scene.receiptRoot() + "/.reclaim.lock"), 0600u);

  // The next run, under the same umask, finds what the first one made sound.
  args = {"reconcile"};
  args.insert(args.end(), roots.begin(), roots.end());
  result = runToolInShell(kNarrowUmask, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// A receipt root that exists without its lock file: reconcile creates it.
TEST(Main, ReconcileCreatesItsLockFileWithMode0600UnderANarrowUmask) {
  Scene scene;
  ASSERT_EQ(::mkdir(scene.receiptRoot().c_str(), 0700), 0);
  const CommandResult result = runToolInShell(
      kNarrowUmask,
      {"reconcile", "--tmp-root", scene.tmpRoot(), "--receipt-root", scene.receiptRoot()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(permissionBits(scene.receiptRoot() + "/.reclaim.lock"), 0600u);
}

}  // namespace
