/*
 * Checks the rules that decide which artifact paths are acceptable, and the descriptor-based
 * opening that relies on them. The first two tests are pure string checks. The later ones open
 * real directories, some in a temporary tree, and compare what the returned descriptor reaches
 * with what the path names.
 */
#include "lifecycle/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

struct PathCase {
  const char* name;
  std::string path;
  bool clean;
};

TEST(CleanPath, AcceptsOnlyCanonicalAbsolutePaths) {
  // The length cases sit on both sides of the limit: one slash and 4094 letters make 4095 bytes
  // and pass, one letter more makes 4096 and fails.
  const PathCase cases[] = {
      {"empty", "", false},
      {"relative", "relative/x", false},
      {"root alone", "/", false},
      {"trailing slash", "/a/", false},
      {"doubled slash", "/a//b", false},
      {"dot component", "/a/./b", false},
      {"dot-dot component", "/a/../b", false},
      {"root dot", "/.", false},
      {"root dot-dot", "/..", false},
      {"line feed", "/a/b\nc", false},
      {"carriage return", "/a\r/b", false},
      {"4096 bytes", "/" + std::string(4095, 'a'), false},
      {"single component", "/a", true},
      {"dot-prefixed component", "/a/.b", true},
      {"dot-dot-prefixed component", "/a/..b", true},
      {"dot-suffixed component", "/a/b.", true},
      {"blank and tab", "/a b/c\td", true},
      {"high bytes", "/\xc3\xa9t\xe9", true},
      {"4095 bytes", "/" + std::string(4094, 'a'), true},
  };
  for (const PathCase& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.name;
}

TEST(Under, IsStrictContainmentOfCleanPaths) {
  EXPECT_TRUE(under("/data/local/tmp/x", "/data/local/tmp"));
  EXPECT_TRUE(under("/data/local/tmp/x/y", "/data/local/tmp"));
  EXPECT_FALSE(under("/data/local/tmp", "/data/local/tmp"));
  EXPECT_FALSE(under("/data/local/tmpx", "/data/local/tmp"));
  // A root with a trailing slash is not a clean path itself, so nothing counts as under it, not
  // even a true child.
  EXPECT_FALSE(under("/data/local/tmp/x", "/data/local/tmp/"));
  EXPECT_FALSE(under("/data/local/tmp/../x", "/data/local/tmp"));
  EXPECT_FALSE(under("/data", "/data/local/tmp"));
}

TEST(OpenParent, ReturnsTheParentAndTheFinalName) {
  std::string name;
  Fd root(openParent("/x", &name));
  ASSERT_GE(root.get(), 0);
  EXPECT_EQ(name, "x");
  struct stat opened {
  }, slash{};
  ASSERT_EQ(::fstat(root.get(), &opened), 0);
  ASSERT_EQ(::stat("/", &slash), 0);
  // Inode and device together identify a directory, so this pair shows that the parent of "/x" is
  // the root itself.
  EXPECT_EQ(opened.st_ino, slash.st_ino);
  EXPECT_EQ(opened.st_dev, slash.st_dev);

  TempTree tree;
  tree.directory("a");
  tree.file("a/target", "x");
  Fd parent(openParent(tree.at("a/c"), &name));
  ASSERT_GE(parent.get(), 0);
  EXPECT_EQ(name, "c");
  struct stat target {};
  // Finding "target" through the descriptor proves that it refers to directory "a". The final name
  // "c" does not exist, and openParent succeeds without it.
  EXPECT_EQ(::fstatat(parent.get(), "target", &target, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(OpenParent, RefusesUncleanPathsWithEinval) {
  // The preset value shows that a refusal leaves the output name alone.
  std::string name = "unchanged";
  errno = 0;
  EXPECT_EQ(openParent("/a/../b", &name), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(name, "unchanged");
}

TEST(OpenParent, RefusesALinkAmongTheDirectoriesButNotAsFinalName) {
  TempTree tree;
  tree.directory("real");
  tree.symlink(tree.at("real"), "link");
  tree.symlink(tree.at("real"), "real/final");
  std::string name;
  errno = 0;
  EXPECT_EQ(openParent(tree.at("link/x"), &name), -1);
  // Either error means that a link was met where a directory was needed, and the test accepts
  // both.
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << errno;

  Fd parent(openParent(tree.at("real/final"), &name));
  ASSERT_GE(parent.get(), 0);
  EXPECT_EQ(name, "final");
  struct stat status {};
  ASSERT_EQ(::lstat(tree.at("real/final").c_str(), &status), 0);
  // Confirms that the final name really is a link, without which the success above would prove
  // nothing about links.
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

}  // namespace
}  // namespace device_artifact_lifecycle
