#include "lifecycle/group_parents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;

// The same directory, as the open descriptors show it.
bool sameDirectory(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

TEST(GroupParents, AKeptWalkServesTheGroupsLaterPathsInItsDirectoryOnly) {
  TempTree tree;
  tree.directory("d");
  tree.directory("e");
  GroupParents parents;
  std::string name;
  const GroupParents::Parent first = parents.open(tree.at("d/a"), &name);
  ASSERT_GE(first->get(), 0);
  EXPECT_EQ(name, "a");
  // Not kept: the next path walks again.
  EXPECT_NE(parents.open(tree.at("d/b"), &name), first);
  parents.keep(tree.at("d/a"), first);
  EXPECT_EQ(parents.open(tree.at("d/b"), &name), first);
  EXPECT_EQ(name, "b");
  // Another directory, a path inside the kept one's child, and a path that
  // is not clean each take a walk of their own.
  const GroupParents::Parent other = parents.open(tree.at("e/a"), &name);
  EXPECT_NE(other, first);
  EXPECT_FALSE(sameDirectory(other->get(), first->get()));
  EXPECT_NE(parents.open(tree.at("d/a/x"), &name), first);
  EXPECT_EQ(parents.open(tree.at("d/"), &name)->get(), -1);
  EXPECT_EQ(parents.open(tree.at("d/./b"), &name)->get(), -1);
  parents.clear();
  EXPECT_NE(parents.open(tree.at("d/b"), &name), first);
}

// A directory moved away after the walk is still the one the kept walk
// serves; a new walk reaches whatever took its place.
TEST(GroupParents, AWalkReachesTheDirectoryNowAtThePath) {
  TempTree tree;
  tree.directory("d");
  GroupParents parents;
  std::string name;
  const GroupParents::Parent kept = parents.open(tree.at("d/a"), &name);
  parents.keep(tree.at("d/a"), kept);
  ASSERT_EQ(std::rename(tree.at("d").c_str(), tree.at("moved").c_str()), 0);
  tree.directory("d");
  const GroupParents::Parent fresh = GroupParents::walk(tree.at("d/a"), &name);
  ASSERT_GE(fresh->get(), 0);
  EXPECT_FALSE(sameDirectory(fresh->get(), kept->get()));
  EXPECT_EQ(parents.open(tree.at("d/a"), &name), kept);
  // A failed walk is never kept.
  GroupParents other;
  const GroupParents::Parent missing = other.open(tree.at("gone/a"), &name);
  EXPECT_EQ(missing->get(), -1);
  other.keep(tree.at("gone/a"), missing);
  tree.directory("gone");
  EXPECT_GE(other.open(tree.at("gone/a"), &name)->get(), 0);
}

}  // namespace
}  // namespace device_artifact_lifecycle
