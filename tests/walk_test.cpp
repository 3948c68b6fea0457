// Walks through directories that the caller may search but not list, as the
// shell user of an Android device walks through /data (mode 0771 of the
// system user) to /data/local/tmp.
#include "workspace/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/device_shell.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"
#include "workspace/root.h"

namespace {

using tarnwick_test::kShellUid;
using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

// Runs check in a child with the shell user's credentials; its answer.
bool asShellUser(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(tarnwick_test::becomeUser(kShellUid) && check() ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Walk, PassesADirectoryThatMayBeSearchedButNotListed) {
  TempTree tree;
  // tree (0711 of root) / data (0711 of root) / tmp (0700 of the shell user)
  ASSERT_EQ(::chmod(tree.path().c_str(), 0711), 0);
  tree.directory("data", 0711);
  const std::string tmp = tree.directory("data/tmp", 0700);
  ASSERT_EQ(::chown(tmp.c_str(), kShellUid, kShellUid), 0);

  EXPECT_TRUE(asShellUser([&] {
    std::string name;
    const Fd parent(task_workspace::detail::openParent(tmp + "/file", &name));
    struct stat status {};
    // The parent is listable and the walk reached it through "data".
    return parent.get() >= 0 && name == "file" && ::fstat(parent.get(), &status) == 0 &&
           status.st_uid == kShellUid && ::fsync(parent.get()) == 0;
  }));
  EXPECT_TRUE(asShellUser([&] {
    const Fd root(task_workspace::detail::openRoot(tmp + "/receipts", true, nullptr));
    return root.get() >= 0;
  }));
  // A directory that may not even be searched still stops the walk.
  ASSERT_EQ(::chmod(tree.at("data").c_str(), 0700), 0);
  EXPECT_TRUE(asShellUser([&] {
    std::string name;
    const Fd parent(task_workspace::detail::openParent(tmp + "/file", &name));
    return parent.get() < 0 && errno == EACCES;
  }));
}

}  // namespace
