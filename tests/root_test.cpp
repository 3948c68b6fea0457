/*
 * Checks how a workspace root is judged, opened or created, and then locked: ownedDirectory on
 * hand-made stat values, openRoot on real directory trees, and serialize on the lock file inside a
 * root that openRoot returned. Most checks are table rows that prepare a fresh tree and state the
 * expected result; the loops compare the descriptor, errno, the error text, the number of open
 * descriptors and what is left on disk. Some rows give a file to another user, so the tests need
 * the right to change owners.
 */
#include "workspace/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/descriptors.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace task_workspace::detail {
namespace {

using tarnwick_test::exists;
using tarnwick_test::openDescriptors;
using tarnwick_test::TempTree;

// The rows about a foreign owner rely on this id differing from the effective user that runs the
// tests.
constexpr uid_t kOtherUser = 4321;
// These messages are compared whole, so rewording one in the code under test fails the rows that
// use it.
constexpr char kAbsolute[] = "workspace root must be an absolute directory path";
constexpr char kUnsafe[] = "workspace root has an unsafe path component";
constexpr char kComponent[] = "open workspace root component";
constexpr char kCreate[] = "create workspace root";
constexpr char kOwned[] = "workspace root must be owned by this UID with mode 0700";
constexpr char kOpenLock[] = "open workspace serialization lock";
constexpr char kUnsafeLock[] = "unsafe workspace serialization lock";
constexpr char kLocked[] = "lock workspace root";
// Placed in an error string before a call. If it is still there afterwards, the call wrote
// nothing, as is expected on success and when no error string was passed.
constexpr char kUntouched[] = "untouched";

// Gives the text, a colon and the system's description: kCreate with ENAMETOOLONG becomes "create
// workspace root: File name too long".
std::string withSystemText(const char* text, int error) {
  return std::string(text) + ": " + std::strerror(error);
}

// The descriptor must already be known to be open, because the -1 that fcntl returns on failure
// has the tested bit set too.
bool closeOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// lstat describes a symbolic link itself and not its target, so a planted link can be compared
// before and after a call.
struct stat statusOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

// One set of stat values and the verdict expected for it; exactMode chooses between the strict and
// the loose rule for the mode.
struct OwnedCase {
  const char* name;
  mode_t mode;
  bool otherOwner;
  bool exactMode;
  bool owned;
};

// The exact rows accept 0700 alone, without set-id or sticky bits. The loose rows turn on write
// access for others: 0770 & 0022 = 0020 and 0702 & 0022 = 0002 are refused, while 0755 & 0022 = 0
// passes. A foreign owner or a regular file fails under both rules.
const OwnedCase kOwnedCases[] = {
    {"private directory, exact", S_IFDIR | 0700, false, true, true},
    {"group-readable, exact", S_IFDIR | 0750, false, true, false},
    {"other-searchable, exact", S_IFDIR | 0701, false, true, false},
    {"owner read-only, exact", S_IFDIR | 0500, false, true, false},
    {"sticky, exact", S_IFDIR | 01700, false, true, false},
    {"set-group-id, exact", S_IFDIR | 02700, false, true, false},
    {"set-user-id, exact", S_IFDIR | 04700, false, true, false},
    {"regular file, exact", S_IFREG | 0700, false, true, false},
    {"other owner, exact", S_IFDIR | 0700, true, true, false},
    {"readable by all, loose", S_IFDIR | 0755, false, false, true},
    {"sticky, loose", S_IFDIR | 01755, false, false, true},
    {"group-writable, loose", S_IFDIR | 0770, false, false, false},
    {"other-writable, loose", S_IFDIR | 0702, false, false, false},
    {"regular file, loose", S_IFREG | 0700, false, false, false},
    {"other owner, loose", S_IFDIR | 0755, true, false, false},
};

TEST(OwnedDirectoryTest, JudgesTypeOwnerAndMode) {
  for (const OwnedCase& c : kOwnedCases) {
    // No file is needed, since the verdict is made from the status alone; the fields not set here
    // stay zero.
    struct stat status {};
    status.st_mode = c.mode;
    status.st_uid = c.otherOwner ? kOtherUser : ::geteuid();
    EXPECT_EQ(ownedDirectory(status, c.exactMode), c.owned) << c.name;
  }
}

TEST(LockTest, ReportsTheErrnoOfFlock) {
  errno = 0;
  // No descriptor is ever -1, so flock fails with EBADF, and lock has to leave that errno for its
  // caller.
  EXPECT_FALSE(lock(-1, LOCK_EX | LOCK_NB));
  EXPECT_EQ(errno, EBADF);
}

// One path for openRoot and its expected outcome. The path is built by a function because each run
// gets a new tree whose location is not known in advance.
struct RootCase {
  const char* name;
  // Builds the tree for the row and returns the path to open.
  std::string (*prepare)(const TempTree& tree);
  // Allows openRoot to make a missing last component; a missing directory before it still fails
  // with ENOENT.
  bool create;
  const char* text;    // null when the open succeeds
  int error;           // errno on failure
  bool systemText;     // whether the text ends in the description of error
  const char* absent;  // a name in the tree that must not exist afterwards
};

// Depends on the default mode of TempTree::directory being exactly 0700, or the rows that expect
// success would fail.
std::string privateRoot(const TempTree& tree) {
  return tree.directory("root");
}

std::string rootWithMode(const TempTree& tree, mode_t mode) {
  return tree.directory("root", mode);
}

// The expected text shows how far openRoot gets. kAbsolute and kUnsafe refuse the spelling of the
// path with EINVAL, kComponent and kCreate carry the error of a system call, and kOwned refuses a
// directory that was reached but has the wrong owner or mode. Where create is set and an absent
// name is given, the refusal must also come before anything is made: "/missing/../root" must not
// leave "missing" behind.
const RootCase kRootCases[] = {
    {"single slash", [](const TempTree&) { return std::string("/"); }, false, kAbsolute, EINVAL,
     false, nullptr},
    {"empty path", [](const TempTree&) { return std::string(); }, true, kAbsolute, EINVAL, false,
     nullptr},
    {"relative path", [](const TempTree&) { return std::string("tmp/root"); }, true, kAbsolute,
     EINVAL, false, nullptr},
    {"trailing slash", [](const TempTree& t) { return privateRoot(t) + "/"; }, false, kAbsolute,
     EINVAL, false, nullptr},
    {"doubled slash",
     [](const TempTree& t) {
       // The root exists and is private, so the empty component between the slashes is the only
       // ground for refusal.
       privateRoot(t);
       return t.path() + "//root";
     },
     false, kUnsafe, EINVAL, false, nullptr},
    {"dot component",
     [](const TempTree& t) {
       // As above, the root is valid and only the "." component is at fault.
       privateRoot(t);
       return t.path() + "/./root";
     },
     false, kUnsafe, EINVAL, false, nullptr},
    {"dot-dot component", [](const TempTree& t) { return privateRoot(t) + "/.."; }, false, kUnsafe,
     EINVAL, false, nullptr},
    {"dot-dot behind a missing directory, create set",
     [](const TempTree& t) { return t.path() + "/missing/../root"; }, true, kUnsafe, EINVAL, false,
     "missing"},
    {"dot-dot as last component, create set",
     [](const TempTree& t) { return t.path() + "/root/.."; }, true, kUnsafe, EINVAL, false, "root"},
    // A root is reached as every other path is: one with a line feed, which
    // a report line could not show as it is, is never created.
    {"line feed in the last component, create set",
     [](const TempTree& t) { return t.at("ro\not"); }, true, kUnsafe, EINVAL, false, "ro\not"},
    {"carriage return in an intermediate component",
     [](const TempTree& t) {
       // Both directories really exist, so the refusal comes from the carriage return and not from
       // a failed lookup.
       t.directory("a\rb");
       t.directory("a\rb/root", 0700);
       return t.at("a\rb/root");
     },
     false, kUnsafe, EINVAL, false, nullptr},
    {"4096 bytes, create set",
     [](const TempTree& t) {
       // Fills the path up to exactly 4096 bytes: a prefix of 21 bytes gets 4075 more. With its
       // terminating null it no longer fits in PATH_MAX on Linux, and it must be refused with
       // EINVAL before a system call can answer ENAMETOOLONG.
       const std::string prefix = t.path() + "/";
       return prefix + std::string(4096 - prefix.size(), 'r');
     },
     true, kAbsolute, EINVAL, false, nullptr},
    {"private root", privateRoot, false, nullptr, 0, false, nullptr},
    {"private root, create set", privateRoot, true, nullptr, 0, false, nullptr},
    {"missing root, create set", [](const TempTree& t) { return t.at("root"); }, true, nullptr, 0,
     false, nullptr},
    {"missing root, create clear", [](const TempTree& t) { return t.at("root"); }, false,
     kComponent, ENOENT, true, "root"},
    {"missing intermediate, create set", [](const TempTree& t) { return t.at("missing/root"); },
     true, kComponent, ENOENT, true, "missing"},
    {"parents open to others",
     [](const TempTree& t) {
       // The demand for mode 0700 applies to the root itself; a parent with mode 0777 does not
       // prevent the open.
       t.directory("open", 0777);
       return t.directory("open/root");
     },
     false, nullptr, 0, false, nullptr},
    {"symbolic link as root", [](const TempTree& t) { return t.symlink(privateRoot(t), "link"); },
     false, kComponent, ENOTDIR, true, nullptr},
    {"symbolic link as root, create set",
     [](const TempTree& t) { return t.symlink(privateRoot(t), "link"); }, true, kComponent, ENOTDIR,
     true, nullptr},
    {"dangling symbolic link as root, create set",
     [](const TempTree& t) { return t.symlink(t.at("target"), "link"); }, true, kComponent, ENOTDIR,
     true, "target"},
    {"symbolic link as intermediate",
     [](const TempTree& t) {
       // The link leads to a usable root, so ENOTDIR shows that a link is refused in the middle of
       // a path as well, and not followed.
       t.directory("real");
       t.directory("real/root");
       t.symlink(t.at("real"), "link");
       return t.at("link/root");
     },
     false, kComponent, ENOTDIR, true, nullptr},
    {"regular file as root", [](const TempTree& t) { return t.file("root", "", 0700); }, true,
     kComponent, ENOTDIR, true, nullptr},
    {"regular file as intermediate",
     [](const TempTree& t) { return t.file("file", "", 0700) + "/root"; }, true, kComponent,
     ENOTDIR, true, nullptr},
    {"overlong name, create set",
     [](const TempTree& t) { return t.at(std::string(NAME_MAX + 1, 'n')); }, true, kCreate,
     ENAMETOOLONG, true, nullptr},
    {"mode 0750", [](const TempTree& t) { return rootWithMode(t, 0750); }, false, kOwned, EACCES,
     false, nullptr},
    {"mode 0701", [](const TempTree& t) { return rootWithMode(t, 0701); }, false, kOwned, EACCES,
     false, nullptr},
    {"mode 0500", [](const TempTree& t) { return rootWithMode(t, 0500); }, false, kOwned, EACCES,
     false, nullptr},
    {"sticky mode 01700", [](const TempTree& t) { return rootWithMode(t, 01700); }, false, kOwned,
     EACCES, false, nullptr},
    {"set-group-id mode 02700", [](const TempTree& t) { return rootWithMode(t, 02700); }, true,
     kOwned, EACCES, false, nullptr},
    {"another owner",
     [](const TempTree& t) {
       // The mode stays 0700, which leaves the owner as the only thing wrong.
       const std::string root = privateRoot(t);
       ::chown(root.c_str(), kOtherUser, kOtherUser);
       return root;
     },
     true, kOwned, EACCES, false, nullptr},
};

TEST(OpenRootTest, OpensOnlyAVerifiedPrivateRoot) {
  for (const RootCase& c : kRootCases) {
    // Each row runs with an error string and again, on a fresh tree, without.
    for (const bool withError : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withError ? "" : ", no error string"));
      TempTree tree;
      const std::string path = c.prepare(tree);
      std::string error = kUntouched;
      // Counted after the row is prepared, so only descriptors opened by openRoot itself can make
      // a difference.
      const std::size_t before = openDescriptors();
      errno = 0;
      Fd root(openRoot(path, c.create, withError ? &error : nullptr));
      // Saved at once, because the assertions and string work below may change errno.
      const int savedErrno = errno;

      if (c.text == nullptr) {
        ASSERT_GE(root.get(), 0) << error;
        EXPECT_EQ(error, kUntouched);
        EXPECT_TRUE(closeOnExec(root.get()));
        // Matching inode and device numbers show that the descriptor refers to the directory the
        // path names, since statusOf would not follow a link.
        struct stat opened {};
        ASSERT_EQ(::fstat(root.get(), &opened), 0);
        const struct stat named = statusOf(path);
        EXPECT_EQ(opened.st_ino, named.st_ino);
        EXPECT_EQ(opened.st_dev, named.st_dev);
        // Compares the whole mode, file type included, so a root that openRoot has just created
        // must be 0700 as well.
        EXPECT_EQ(opened.st_mode, S_IFDIR | 0700u);
      } else {
        EXPECT_EQ(root.get(), -1);
        EXPECT_EQ(savedErrno, c.error);
        const std::string expected = c.systemText ? withSystemText(c.text, c.error) : c.text;
        EXPECT_EQ(error, withError ? expected : kUntouched);
      }
      // After the returned descriptor is closed the count must be back where it was; on success
      // and on failure alike, descriptors of the components on the way may not stay open.
      root.reset();
      EXPECT_EQ(openDescriptors(), before);
      if (c.absent != nullptr) {
        EXPECT_FALSE(exists(tree.at(c.absent)));
      }
    }
  }
}

TEST(OpenRootTest, KeepsACreatedRootThatFailsItsCheck) {
  TempTree tree;
  // Under this mask the new directory lacks the owner's search bit, so the
  // check after creation fails; the directory must stay for the owner to mend.
  const mode_t mask = ::umask(0177);
  std::string error;
  errno = 0;
  const int root = openRoot(tree.at("root"), true, &error);
  const int savedErrno = errno;
  ::umask(mask);
  EXPECT_EQ(root, -1);
  EXPECT_EQ(savedErrno, EACCES);
  EXPECT_EQ(error, kOwned);
  // The directory asked for with mode 0700 ends up as 0700 & ~0177 = 0600, and openRoot neither
  // corrects the mode nor removes the directory.
  EXPECT_EQ(statusOf(tree.at("root")).st_mode, S_IFDIR | 0600u);
  ::chmod(tree.at("root").c_str(), 0700);
}

// The new root's entry must be durable in its parent before anything is
// moved into the root: the tool's first removal creates it and flushes the
// parent right away, before any other descriptor is opened or closed.
TEST(OpenRootTest, TheToolFlushesTheParentOfARootItCreates) {
  tarnwick_test::Scene scene;
  const std::string file = scene.file("app.apk", "package bytes");
  const std::string manifest = scene.tree().file(
      "retire.json", tarnwick_test::manifestJson({tarnwick_test::retiredEntry(file, "task 3")}));
  const std::string trace = scene.tree().at("trace");
  // The leak checker of a sanitizer build cannot run under ptrace.
  const tarnwick_test::CommandResult result = tarnwick_test::runToolInShell(
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec strace -f -qq "
      "-e trace=mkdirat,fsync,openat,close -o " +
          trace + " \"$0\" \"$@\"",
      {"apply", manifest, "--tmp-root", scene.tmpRoot(), "--receipt-root", scene.receiptRoot()});
  // The shell is replaced by strace through exec, and strace exits with the status of the program
  // it traced, so 0 means that the tool succeeded.
  ASSERT_EQ(result.status, 0) << result.err;
  // The file must really be gone, otherwise the trace would not be that of a removal.
  ASSERT_FALSE(exists(file));

  // The traced calls, one a line, without the process id and padding.
  std::vector<std::string> calls;
  std::istringstream lines(tarnwick_test::readFile(trace));
  for (std::string line; std::getline(lines, line);) {
    std::string call;
    // Drops the leading process id and squeezes runs of spaces into one: "1234  fsync(5)     = 0"
    // becomes "fsync(5) = 0", which can be compared as plain text.
    for (const char c : line.substr(line.find_first_not_of("0123456789 "))) {
      if (c != ' ' || (!call.empty() && call.back() != ' ')) call += c;
    }
    calls.push_back(call);
  }
  std::size_t created = 0;
  while (created < calls.size() && calls[created].rfind("mkdirat(", 0) != 0) ++created;
  // Fails when no mkdirat was traced, as created then equals the size, and also when it was the
  // last call, as the next one is read below.
  ASSERT_LT(created + 1, calls.size());
  // "mkdirat(" is 8 characters long, so the text from there to the first comma is the parent's
  // descriptor: in "mkdirat(5, ..." the comma is at 9, which leaves one character, "5".
  const std::string descriptor = calls[created].substr(8, calls[created].find(',') - 8);
  EXPECT_EQ(calls[created], "mkdirat(" + descriptor + ", \"receipts\", 0700) = 0");
  // The trace holds openat and close besides mkdirat and fsync, so an open or close between
  // creation and flush would stand at this index and fail the comparison.
  EXPECT_EQ(calls[created + 1], "fsync(" + descriptor + ") = 0");
}

// One state of the lock file and what serialize makes of it. A row with a text but error 0 expects
// the bare text and leaves errno unchecked.
struct LockCase {
  const char* name;
  // Plants whatever the row needs at the lock file's place in root.
  void (*prepare)(const TempTree& tree);
  const char* text;    // null when the lock is taken
  int error;           // errno, for texts that end in a system text
  const char* absent;  // a name in the tree that must not exist afterwards
};

// Relative to the tree, so the directory "root" has to exist before a row plants anything here.
const std::string kLockPath = std::string("root/") + kLockName;

void plantFile(const TempTree& tree, mode_t mode) {
  tree.file(kLockPath, "", mode);
}

// Rows with kOpenLock fail while the name is being opened and carry the system's error. Rows with
// kUnsafeLock are refused for what the file is: not a regular file, a mode other than 0600, a
// second link or a foreign owner. The FIFO row would hang if the open waited for a peer at the
// other end.
const LockCase kLockCases[] = {
    {"missing lock file", [](const TempTree&) {}, nullptr, 0, nullptr},
    {"private lock file", [](const TempTree& t) { plantFile(t, 0600); }, nullptr, 0, nullptr},
    {"symbolic link to a private file",
     [](const TempTree& t) { t.symlink(t.file("private", "", 0600), kLockPath); }, kOpenLock, ELOOP,
     nullptr},
    {"dangling symbolic link", [](const TempTree& t) { t.symlink(t.at("target"), kLockPath); },
     kOpenLock, ELOOP, "target"},
    {"directory", [](const TempTree& t) { t.directory(kLockPath); }, kOpenLock, EISDIR, nullptr},
    {"FIFO", [](const TempTree& t) { ::mkfifo(t.at(kLockPath).c_str(), 0600); }, kUnsafeLock, 0,
     nullptr},
    {"mode 0644", [](const TempTree& t) { plantFile(t, 0644); }, kUnsafeLock, 0, nullptr},
    {"mode 0400", [](const TempTree& t) { plantFile(t, 0400); }, kUnsafeLock, 0, nullptr},
    {"mode 0700", [](const TempTree& t) { plantFile(t, 0700); }, kUnsafeLock, 0, nullptr},
    {"set-user-id mode 04600", [](const TempTree& t) { plantFile(t, 04600); }, kUnsafeLock, 0,
     nullptr},
    {"second hard link",
     [](const TempTree& t) {
       // Mode and owner are right here; only the link count of 2 gives the file away.
       plantFile(t, 0600);
       ::link(t.at(kLockPath).c_str(), t.at("second").c_str());
     },
     kUnsafeLock, 0, nullptr},
    {"another owner",
     [](const TempTree& t) {
       plantFile(t, 0600);
       ::chown(t.at(kLockPath).c_str(), kOtherUser, kOtherUser);
     },
     kUnsafeLock, 0, nullptr},
};

TEST(SerializeTest, LocksOnlyAPrivateLockFile) {
  for (const LockCase& c : kLockCases) {
    for (const bool withError : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withError ? "" : ", no error string"));
      TempTree tree;
      const std::string rootPath = tree.directory("root");
      c.prepare(tree);
      const std::string lockPath = tree.at(kLockPath);
      // Records what stands under the name before the call, for comparison with what is there
      // afterwards.
      const bool planted = exists(lockPath);
      const struct stat plantedStatus = statusOf(lockPath);
      // Opened before the descriptors are counted, so that the root's own descriptor does not
      // enter the comparison.
      Fd root(openRoot(rootPath, false, nullptr));
      ASSERT_GE(root.get(), 0);

      std::string error = kUntouched;
      const std::size_t before = openDescriptors();
      errno = 0;
      Fd held(serialize(root.get(), withError ? &error : nullptr));
      const int savedErrno = errno;

      const struct stat after = statusOf(lockPath);
      if (c.text == nullptr) {
        ASSERT_GE(held.get(), 0) << error;
        EXPECT_EQ(error, kUntouched);
        EXPECT_TRUE(closeOnExec(held.get()));
        // Holds for a planted file and for one that serialize created: a regular file, mode 0600,
        // with a single link.
        EXPECT_EQ(after.st_mode, S_IFREG | 0600u);
        EXPECT_EQ(after.st_nlink, 1u);
        struct stat locked {};
        ASSERT_EQ(::fstat(held.get(), &locked), 0);
        // The lock must be on the very file the name leads to; a lock on any other inode would not
        // stop the next process that opens this name.
        EXPECT_EQ(locked.st_ino, after.st_ino);
      } else {
        EXPECT_EQ(held.get(), -1);
        const std::string expected = c.error != 0 ? withSystemText(c.text, c.error) : c.text;
        EXPECT_EQ(error, withError ? expected : kUntouched);
        // Refusals without a system text promise no particular errno.
        if (c.error != 0) {
          EXPECT_EQ(savedErrno, c.error);
        }
        // Whatever stood under the name is still there, untouched.
        ASSERT_TRUE(planted);
        EXPECT_EQ(after.st_ino, plantedStatus.st_ino);
        EXPECT_EQ(after.st_mode, plantedStatus.st_mode);
      }
      held.reset();
      EXPECT_EQ(openDescriptors(), before);
      if (c.absent != nullptr) {
        EXPECT_FALSE(exists(tree.at(c.absent)));
      }
    }
  }
}

// Tries the lock in a child process, which exits without releasing it, and
// returns "locked" or the child's error text.
std::string serializeInChild(const std::string& rootPath) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return "pipe failed";
  Fd reader(channel[0]);
  Fd writer(channel[1]);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    std::string error;
    const int root = openRoot(rootPath, false, &error);
    // serialize runs only if the root was opened, so error holds the text of whichever step
    // failed. Both descriptors are plain integers that nothing closes before the child exits.
    const std::string answer = root >= 0 && serialize(root, &error) >= 0 ? "locked" : error;
    const ssize_t written = ::write(writer.get(), answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  // The parent's copy of the write end has to go first, or read would never see the end of the
  // data and the loop below would not finish.
  writer.reset();
  std::string answer;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Also catches a child that could not write its whole answer, as it then exits with 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return answer;
}

TEST(SerializeTest, SecondHolderFailsAtOnceUntilTheFirstLetsGo) {
  TempTree tree;
  const std::string rootPath = tree.directory("root");
  Fd root(openRoot(rootPath, false, nullptr));
  ASSERT_GE(root.get(), 0);
  std::string error;
  Fd first(serialize(root.get(), &error));
  ASSERT_GE(first.get(), 0) << error;

  const std::string held = withSystemText(kLocked, EWOULDBLOCK);
  errno = 0;
  // A flock lock belongs to the open file and not to the process. serialize opens the lock file
  // anew, so a second call in the same process conflicts like one from elsewhere.
  EXPECT_EQ(serialize(root.get(), &error), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(error, held);
  // The child inherits the first holder's descriptor through fork, yet it is refused too, because
  // it tries the lock on a file it opened itself.
  EXPECT_EQ(serializeInChild(rootPath), held);

  // Closing the only descriptor of the locked file releases the lock, which the next child needs.
  first.reset();
  // The child takes the lock and exits without closing it: its exit alone
  // lets the lock go.
  EXPECT_EQ(serializeInChild(rootPath), "locked");
  // The string still holds the earlier refusal, so it is reset to show that a successful call
  // writes nothing.
  error = kUntouched;
  Fd again(serialize(root.get(), &error));
  EXPECT_GE(again.get(), 0) << error;
  EXPECT_EQ(error, kUntouched);
}

}  // namespace
}  // namespace task_workspace::detail
