/*
 * Checks which directory entries count as private records, and that the reader accepts the same
 * ones as the status check. A table builds one entry of each kind under a receipts directory, and
 * each entry is then judged twice from its status and once by an actual read. Further tests cover
 * the size limit, the access time and a missing record. The fixture opens the receipts directory
 * once, and the reads go through that descriptor with a bare entry name.
 */
#include "lifecycle/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bounded_call.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::finishesWithin;
using tarnwick_test::readFile;
using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

// Giving a file to another user needs privilege, so the "other owner" case can pass only when the
// test runs with the right to chown.
constexpr uid_t kOtherUser = 1234;
// A FIFO opened without O_NONBLOCK waits for a writer forever; reads run in
// a child that is ended after this long.
constexpr unsigned kHangGuardSeconds = 30;
constexpr char kContent[] = "{\"schema\":1}";

void makeFile(const TempTree& tree, const std::string& relative, mode_t mode) {
  tree.file(relative, kContent, mode);
}

// The count includes the original name, so the loop starts at 1: links = 2 adds one name,
// "-link1", and links = 3 adds two. A failed assertion here ends only this helper, not the calling
// test.
void makeLinks(const TempTree& tree, const std::string& relative, int links) {
  const std::string path = tree.file(relative, kContent, 0600);
  for (int i = 1; i < links; ++i) {
    const std::string second = path + "-link" + std::to_string(i);
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  }
}

// "sound" is the expected answer both of soundPrivateFile and of the read; "alias" is the expected
// answer of aliasFile. They differ in the two-link case: that file is not sound, yet it is an
// alias.
struct Case {
  const char* name;
  void (*make)(const TempTree& tree, const std::string& relative);
  bool sound;
  bool alias;
};

const Case kCases[] = {
    {"mode 0600", [](const TempTree& t, const std::string& r) { makeFile(t, r, 0600); }, true,
     true},
    {"mode 0600 with set-user-ID",
     [](const TempTree& t, const std::string& r) { makeFile(t, r, 04600); }, false, false},
    {"mode 0600 with set-group-ID",
     [](const TempTree& t, const std::string& r) { makeFile(t, r, 02600); }, false, false},
    {"mode 0600 with sticky bit",
     [](const TempTree& t, const std::string& r) { makeFile(t, r, 01600); }, false, false},
    {"mode 0640", [](const TempTree& t, const std::string& r) { makeFile(t, r, 0640); }, false,
     false},
    {"mode 0644", [](const TempTree& t, const std::string& r) { makeFile(t, r, 0644); }, false,
     false},
    {"mode 0400", [](const TempTree& t, const std::string& r) { makeFile(t, r, 0400); }, false,
     false},
    {"mode 0700", [](const TempTree& t, const std::string& r) { makeFile(t, r, 0700); }, false,
     false},
    {"two links", [](const TempTree& t, const std::string& r) { makeLinks(t, r, 2); }, false, true},
    {"three links", [](const TempTree& t, const std::string& r) { makeLinks(t, r, 3); }, false,
     false},
    {"other owner",
     [](const TempTree& t, const std::string& r) {
       const std::string path = t.file(r, kContent, 0600);
       ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
     },
     false, false},
    {"symbolic link to a sound file",
     [](const TempTree& t, const std::string& r) {
       t.file(r + "-target", kContent, 0600);
       // The link text is relative and resolves from the link's own directory, so the directory
       // part is cut off: "receipts/entry11" gives the target "entry11-target". The target itself
       // is sound, which leaves the link as the only ground for refusal.
       t.symlink(r.substr(r.rfind('/') + 1) + "-target", r);
     },
     false, false},
    {"directory", [](const TempTree& t, const std::string& r) { t.directory(r, 0600); }, false,
     false},
    {"FIFO",
     [](const TempTree& t, const std::string& r) {
       const std::string path = t.at(r);
       ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       // mkfifo applies the umask to its mode, so the mode is set again to leave the file type as
       // the only difference from a sound record.
       ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
     },
     false, false},
};

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.directory("receipts", 0700);
    root_.reset(::open(tree_.at("receipts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root_.get(), 0);
  }

  TempTree tree_;
  Fd root_;
};

TEST_F(PrivateFileTest, ChecksAndReadAgreeOnEveryKindOfEntry) {
  int index = 0;
  for (const Case& c : kCases) {
    // Each case gets a name of its own, so entries left by earlier cases cannot collide with it.
    const std::string name = "entry" + std::to_string(index++);
    c.make(tree_, "receipts/" + name);
    // The status is taken without following links, so the symbolic link case is judged as a link
    // and not by its target.
    struct stat status {};
    ASSERT_EQ(::fstatat(root_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0) << c.name;
    EXPECT_EQ(soundPrivateFile(status), c.sound) << c.name;
    EXPECT_EQ(aliasFile(status), c.alias) << c.name;

    // The verdict of the read comes back through this flag, while the content stays behind in the
    // child process.
    bool read = false;
    ASSERT_TRUE(finishesWithin(
        kHangGuardSeconds,
        [&] {
          std::string content;
          return readPrivateRecord(root_.get(), name, &content);
        },
        &read))
        << c.name << ": the read blocked";
    EXPECT_EQ(read, c.sound) << c.name;
    // The content read in the child is out of reach here, so sound entries are read again in this
    // process. These are regular files and cannot block as the FIFO might.
    if (c.sound) {
      std::string content;
      EXPECT_TRUE(readPrivateRecord(root_.get(), name, &content)) << c.name;
      EXPECT_EQ(content, kContent) << c.name;
    }
  }
}

TEST_F(PrivateFileTest, ReadsUpToTheRecordLimitExactly) {
  // The limit is inclusive: a record of exactly kMaxRecordBytes is read whole, and one byte more
  // is refused instead of being cut short.
  std::string full(kMaxRecordBytes, ' ');
  full[0] = '\0';  // content is returned raw, NUL bytes included
  tree_.file("receipts/full", full);
  tree_.file("receipts/over", full + " ");
  std::string content;
  EXPECT_TRUE(readPrivateRecord(root_.get(), "full", &content));
  EXPECT_EQ(content, full);
  EXPECT_FALSE(readPrivateRecord(root_.get(), "over", &content));
  EXPECT_EQ(readFile(tree_.at("receipts/over")), full + " ");
}

// A record read for the first time since it was written would otherwise
// have its access time set, and its inode written back, under relatime.
TEST_F(PrivateFileTest, ReadLeavesTheAccessTimeAsItWas) {
  const std::string path = tree_.file("receipts/record", kContent, 0600);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // An access time one hour older than the modification time is the state in which relatime would
  // update it on an ordinary read. UTIME_OMIT keeps the modification time, and with it the gap.
  const struct timespec times[2] = {{before.st_mtim.tv_sec - 3600, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The status is taken again so that the comparison below uses the access time just set, not the
  // one from creation.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  std::string content;
  ASSERT_TRUE(readPrivateRecord(root_.get(), "record", &content));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  // The nanoseconds are compared too, as an update within the same second would not show
  // otherwise.
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

TEST_F(PrivateFileTest, MissingRecordIsRefused) {
  std::string content;
  EXPECT_FALSE(readPrivateRecord(root_.get(), "absent", &content));
}

}  // namespace
}  // namespace device_artifact_lifecycle
