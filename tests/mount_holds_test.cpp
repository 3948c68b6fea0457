// The mount check of a group of paths against the check of each alone, with
// real mounts in this mount namespace and in another. The test binary runs
// in its own PID and mount namespace; every mount it makes is undone.
#include "lifecycle/mount_holds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/mount_namespace.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tmpfs.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;

// Compared whole with the reported reasons, so a change of wording in the checks has to be made
// here too.
constexpr char kNested[] = "artifact intersects a nested mount boundary";
constexpr char kElsewhere[] = "artifact intersects a mount in another namespace";
constexpr char kMountedElsewhere[] = "artifact is mounted elsewhere";
constexpr char kTablesUnavailable[] = "mount tables of other namespaces unavailable";

// Asks about one path at a time, with a fresh reason string for each, so an empty entry means the
// check gave no reason. The return value is left aside; the comparison rests on the texts.
std::vector<std::string> singles(const Options& options, const std::string& container,
                                 const std::vector<std::string>& paths) {
  std::vector<std::string> reasons;
  for (const std::string& path : paths) {
    std::string reason;
    mountHolds(options, container, path, &reason);
    reasons.push_back(reason);
  }
  return reasons;
}

std::vector<std::string> group(const Options& options, const std::string& container,
                               const std::vector<std::string>& paths) {
  // The old entry must be gone afterwards. If results were appended, the list would be one longer
  // than the paths and shifted against them.
  std::vector<std::string> reasons{"stale"};
  mountHoldsAll(options, container, paths, &reasons);
  return reasons;
}

TEST(MountHoldsAll, AnswersEveryPathAsItsOwnCheck) {
  TempTree tree;
  struct Case {
    const char* name;
    const char* path;
    const char* expected;
    const char* withoutProcesses;  // when no other table can be read
  };
  // An empty text means no hold. Mounts in this namespace are found without other processes'
  // tables, so the three nested cases keep their answer when those cannot be read, while the rest
  // change to unavailable, even the plain file. A bind source is held itself, but a directory
  // below it is not.
  const Case kCases[] = {
      {"plain file", "plain", "", kTablesUnavailable},
      {"mount point", "nested", kNested, kNested},
      {"inside a mount", "nested/inside", kNested, kNested},
      {"holding a mount", "outer", kNested, kNested},
      {"mount point in another namespace", "theirs", kElsewhere, kTablesUnavailable},
      {"source of a bind mount elsewhere", "source", kMountedElsewhere, kTablesUnavailable},
      {"inside the source of a bind mount", "source/below", "", kTablesUnavailable},
      {"target of a bind mount elsewhere", "target", kElsewhere, kTablesUnavailable},
  };
  tree.file("plain", "x");
  tree.directory("nested");
  tree.directory("outer");
  tree.directory("outer/inner");
  tree.directory("theirs");
  tree.directory("source");
  tree.directory("source/below");
  tree.directory("target");
  // Declared after the tree, so these mounts are undone before the tree is destroyed.
  const tarnwick_test::Tmpfs nested(tree.at("nested"));
  const tarnwick_test::Tmpfs inner(tree.at("outer/inner"));
  ASSERT_TRUE(nested.mounted());
  ASSERT_TRUE(inner.mounted());
  const auto theirs = tarnwick_test::mountElsewhere(tree.at("theirs"));
  const auto bound = tarnwick_test::bindElsewhere(tree.at("source"), tree.at("target"));
  // The other namespace's mounts must be in place before the first check, or theirs, source and
  // target would look like plain directories.
  ASSERT_TRUE(theirs->ready());
  ASSERT_TRUE(bound->ready());

  // The three lists are filled in the same order, since answers are matched to paths by position.
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  std::vector<std::string> withoutProcesses;
  for (const Case& c : kCases) {
    paths.push_back(tree.at(c.path));
    expected.push_back(c.expected);
    withoutProcesses.push_back(c.withoutProcesses);
  }
  Options options;
  EXPECT_EQ(group(options, tree.path(), paths), expected);
  EXPECT_EQ(singles(options, tree.path(), paths), expected);
  // This path is never created, so no process directory can be found below it.
  options.procRoot = tree.at("no-processes");
  EXPECT_EQ(group(options, tree.path(), paths), withoutProcesses);
  EXPECT_EQ(singles(options, tree.path(), paths), withoutProcesses);
  // The process root is still the missing one here: with no paths there is nothing to report, not
  // even unavailable tables.
  EXPECT_EQ(group(options, tree.path(), {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace device_artifact_lifecycle
