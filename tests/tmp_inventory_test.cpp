/*
 * Runs scanTree and enterListedDirectory on real temporary trees and checks the entries, the error
 * texts and the descriptors left open. Most tests build a tree, hand its path to scan, which opens
 * the root and gathers return value, error and inventory into one Scan, and then look entries up
 * by absolute path. Changing owners, mounting and switching user need root, so those tests stop at
 * an assertion without it.
 */
#include "lifecycle/tmp_inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/paths.h"
#include "tests/support/descriptors.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::openDescriptors;
using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

// Only the number matters to chown and setresuid, so no account needs to exist. It must differ
// from the user running the tests, or the ownership and permission checks would prove nothing.
constexpr uid_t kOtherUser = 65534;

struct Scan {
  bool ok = false;
  std::string error;
  std::vector<Identity> inventory;
};

Scan scan(const std::string& root, std::uint32_t maxEntries = 256) {
  Options options;
  options.tmpRoot = root;
  options.maxEntries = maxEntries;
  Scan result;
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    result.error = "test could not open the root";
    return result;
  }
  // The device number comes from the open descriptor, so it describes the very directory being
  // walked. The 0 is the starting depth; RootThatCannotBeListed passes 13 there to reach the
  // nesting limit.
  result.ok = scanTree(fd.get(), root, static_cast<std::uint64_t>(status.st_dev), options,
                       &result.inventory, 0, &result.error);
  // The caller's descriptor is still its own and still open.
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0);
  return result;
}

const Identity* find(const std::vector<Identity>& inventory, const std::string& path) {
  for (const Identity& identity : inventory) {
    if (identity.path == path) return &identity;
  }
  return nullptr;
}

std::size_t indexOf(const std::vector<Identity>& inventory, const std::string& path) {
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    if (inventory[i].path == path) return i;
  }
  return inventory.size();
}

// Creates depth nested directories d1/d2/... below the tree and returns the
// relative path of the deepest.
std::string chain(const TempTree& tree, int depth) {
  std::string relative;
  for (int level = 1; level <= depth; ++level) {
    relative += (relative.empty() ? "" : "/") + std::string("d") + std::to_string(level);
    tree.directory(relative);
  }
  return relative;
}

TEST(ScanTree, EmptyRoot) {
  TempTree tree;
  const Scan result = scan(tree.path());
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.inventory.empty());
}

// Every element is built from the entry's own status, links not followed,
// whatever its type and owner.
TEST(ScanTree, RecordsEveryKindOfEntry) {
  TempTree tree;
  tree.file("file", "12345");
  const std::string foreign = tree.file("foreign", "xy", 0644);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  tree.directory("dir");
  tree.file("dir/inner", "abc");
  tree.directory("target");
  tree.file("target/hidden", "never listed through the link");
  tree.symlink(tree.at("target"), "link");
  ASSERT_EQ(::mkfifo(tree.at("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  const Fd socketHolder(sock);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = tree.at("sock");
  // address is zeroed and one byte is held back, so sun_path stays terminated; a longer path would
  // be cut and the socket bound under another name.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const Scan result = scan(tree.path());
  ASSERT_TRUE(result.ok) << result.error;
  struct Case {
    const char* relative;
    // Size of a regular file; other kinds must be recorded with 0, although lstat gives a symbolic
    // link the length of its target.
    std::uint64_t bytes;
    bool directory;
  };
  const Case cases[] = {
      {"file", 5, false},      {"foreign", 2, false}, {"dir", 0, true},
      {"dir/inner", 3, false}, {"target", 0, true},   {"target/hidden", 29, false},
      {"link", 0, false},      {"fifo", 0, false},    {"sock", 0, false},
  };
  EXPECT_EQ(result.inventory.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string path = tree.at(c.relative);
    const Identity* identity = find(result.inventory, path);
    ASSERT_NE(identity, nullptr);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(identity->device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ(identity->bytes, c.bytes);
    EXPECT_EQ(identity->directory, c.directory);
    EXPECT_EQ(identity->sha256, "");
  }
  EXPECT_EQ(find(result.inventory, tree.at("link/hidden")), nullptr);
}

// Pre-order: a directory, then its whole subtree, then its next sibling.
TEST(ScanTree, ListsEachSubtreeRightAfterItsDirectory) {
  TempTree tree;
  tree.directory("a");
  tree.directory("a/b");
  tree.directory("a/b/c");
  tree.file("a/b/c/f", "");
  tree.file("a/g", "");
  tree.directory("m");
  tree.file("m/n", "");
  tree.file("z", "");

  const Scan result = scan(tree.path());
  ASSERT_TRUE(result.ok) << result.error;
  const std::vector<Identity>& inventory = result.inventory;
  ASSERT_EQ(inventory.size(), 8u);
  const std::size_t a = indexOf(inventory, tree.at("a"));
  ASSERT_LT(a + 2, inventory.size());
  EXPECT_EQ(inventory[a + 1].path, tree.at("a/b"));
  EXPECT_EQ(inventory[a + 2].path, tree.at("a/b/c"));
  // Every directory's descendants follow it directly, with nothing between.
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    // Counts how many entries lie below entry i anywhere in the list, then requires the next that
    // many to lie below it. For "a" that is four: a/b, a/b/c, a/b/c/f and a/g. A file has none, so
    // its inner loop does not run.
    std::size_t descendants = 0;
    for (const Identity& other : inventory) {
      if (under(other.path, inventory[i].path)) ++descendants;
    }
    for (std::size_t j = i + 1; j <= i + descendants; ++j) {
      ASSERT_LT(j, inventory.size());
      EXPECT_TRUE(under(inventory[j].path, inventory[i].path))
          << inventory[j].path << " inside the run of " << inventory[i].path;
    }
  }
}

struct LimitCase {
  const char* name;
  std::function<void(const TempTree&)> build;
  std::uint32_t maxEntries;
  const char* error;  // nullptr: listed completely
};

TEST(ScanTree, Limits) {
  const LimitCase cases[] = {
      {"files at the entry limit",
       [](const TempTree& t) {
         for (int i = 0; i < 5; ++i) t.file("f" + std::to_string(i), "");
       },
       5, nullptr},
      {"one file over the entry limit",
       [](const TempTree& t) {
         for (int i = 0; i < 6; ++i) t.file("f" + std::to_string(i), "");
       },
       5, "tmp inventory entry limit"},
      {"nested entries at the entry limit",
       [](const TempTree& t) {
         // Three entries, no more than one per directory: directories count too, and the limit
         // covers the whole walk rather than each directory.
         t.directory("d");
         t.directory("d/e");
         t.file("d/e/f", "");
       },
       3, nullptr},
      {"nested entries over the entry limit",
       [](const TempTree& t) {
         t.directory("d");
         t.directory("d/e");
         t.file("d/e/f", "");
         t.file("d/e/g", "");
       },
       3, "tmp inventory entry limit"},
      {"a thirteenth level", [](const TempTree& t) { chain(t, 13); }, 256,
       "tmp inventory nesting limit"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    c.build(tree);
    // Taken after the tree is built, so the comparison shows that the walk closes what it opened,
    // also when a limit stops it several levels down.
    const std::size_t before = openDescriptors();
    const Scan result = scan(tree.path(), c.maxEntries);
    EXPECT_EQ(openDescriptors(), before);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok) << result.error;
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, c.error);
    }
  }
}

TEST(ScanTree, ListsTwelveLevelsCompletely) {
  TempTree tree;
  // The root is depth 0, so d12 sits at the deepest permitted level and its file is still listed:
  // 12 directories plus f make 13 entries. With a single chain, pre-order puts f last.
  const std::string deepest = chain(tree, 12);
  tree.file(deepest + "/f", "");
  const Scan result = scan(tree.path());
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.inventory.size(), 13u);
  EXPECT_EQ(result.inventory.back().path, tree.at(deepest + "/f"));
}

// A file system mounted inside the root is recorded as one entry and not
// entered, so nothing on it is ever a candidate.
TEST(ScanTree, DoesNotEnterAnotherFileSystem) {
  TempTree tree;
  const std::string mountPoint = tree.directory("mnt");
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  // Written after the mount, so it lands on the tmpfs and has to be missing from the two expected
  // entries.
  tree.file("mnt/inside", "on the other device");
  tree.file("beside", "");

  const Scan result = scan(tree.path());
  struct stat status {};
  // Must run while the mount is in place; afterwards the path shows the directory underneath, with
  // another device number. The checks up to the unmount are non-fatal, so a failed one does not
  // skip the unmount.
  EXPECT_EQ(::stat(mountPoint.c_str(), &status), 0);
  EXPECT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);

  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.inventory.size(), 2u);
  const Identity* mounted = find(result.inventory, mountPoint);
  ASSERT_NE(mounted, nullptr);
  EXPECT_TRUE(mounted->directory);
  EXPECT_EQ(mounted->device, static_cast<std::uint64_t>(status.st_dev));
  EXPECT_NE(find(result.inventory, tree.at("beside")), nullptr);
}

TEST(ScanTree, EntersOnlyTheDirectoryThatWasListed) {
  TempTree tree;
  tree.directory("listed");
  tree.file("file", "");
  Fd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);
  struct stat listed {};
  ASSERT_EQ(::fstatat(root.get(), "listed", &listed, AT_SYMLINK_NOFOLLOW), 0);
  struct stat file {};
  ASSERT_EQ(::fstatat(root.get(), "file", &file, AT_SYMLINK_NOFOLLOW), 0);

  std::string error;
  EXPECT_GE(enterListedDirectory(root.get(), "listed", listed, &error).get(), 0);

  // The same name, now another directory.
  ASSERT_EQ(::rename(tree.at("listed").c_str(), tree.at("moved").c_str()), 0);
  // The first directory lives on as "moved", so its inode number cannot be reused here. Had it
  // been deleted, the new directory might carry the listed identity.
  tree.directory("listed");
  EXPECT_LT(enterListedDirectory(root.get(), "listed", listed, &error).get(), 0);
  EXPECT_EQ(error, "tmp inventory subdirectory changed");

  struct Case {
    const char* name;
    const char* entry;
  };
  // "file" is given its own matching status, so it must be refused for not being a directory;
  // "missing" does not exist. Both get a different text from a directory that was swapped.
  const Case cases[] = {{"now a file", "file"}, {"gone", "missing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error.clear();
    EXPECT_LT(enterListedDirectory(root.get(), c.entry, file, &error).get(), 0);
    EXPECT_EQ(error, "tmp inventory subdirectory unavailable");
  }

  // The link leads to the very directory that listed describes. Following it would pass an
  // identity comparison, so only refusing the link itself gives the expected failure.
  tree.symlink(tree.at("moved"), "link");
  error.clear();
  EXPECT_LT(enterListedDirectory(root.get(), "link", listed, &error).get(), 0);
  EXPECT_EQ(error, "tmp inventory subdirectory unavailable");
}

// A subdirectory that the running user may not open fails the walk with a
// text of its own, never an empty one.
TEST(ScanTree, UnreadableSubdirectoryFailsWithItsText) {
  TempTree tree;
  // The other user must get through the root, so that "closed" is the only thing left to fail.
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  tree.directory("closed", 0700);
  tree.file("closed/f", "");

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  Fd readEnd(report[0]);
  Fd writeEnd(report[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit on each path, so its copy of tree does not remove the directory
  // the parent still uses, and the child does not carry on with the test run.
  if (child == 0) {
    // Groups go first: once the user id is given up, the process may no longer change them.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    const Scan result = scan(tree.path());
    // The prefix tells success from failure even when error is empty, and gives the parent
    // something to read.
    const std::string text = (result.ok ? "ok:" : "failed:") + result.error;
    const bool written =
        ::write(writeEnd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  writeEnd.reset();
  int status = 0;
  // Waiting before reading cannot block, since the short text fits in the pipe's buffer.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  char buffer[256];
  const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
            "failed:tmp inventory subdirectory unavailable");
}

TEST(ScanTree, RootThatCannotBeListed) {
  Options options;
  std::vector<Identity> inventory;
  std::string error;
  EXPECT_FALSE(scanTree(-1, "/nowhere", 0, options, &inventory, 0, &error));
  EXPECT_EQ(error, "tmp inventory unavailable");

  error.clear();
  // Same bad descriptor, but at depth 13: the nesting text shows that depth is checked before the
  // descriptor is used.
  EXPECT_FALSE(scanTree(-1, "/nowhere", 0, options, &inventory, 13, &error));
  EXPECT_EQ(error, "tmp inventory nesting limit");
  EXPECT_TRUE(inventory.empty());
}

}  // namespace
}  // namespace device_artifact_lifecycle
