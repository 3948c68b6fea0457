#include "lifecycle/private_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "lifecycle/private_file.h"
#include "tests/support/command.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/report_reader.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::readFile;
using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(directory.c_str());
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

TEST(ReapRecord, ExactTextForAFileAndADirectory) {
  Identity file;
  file.path = "/data/local/tmp/a.bin";
  file.device = 66306;
  file.inode = 1234;
  file.bytes = 10;
  file.sha256 = std::string(64, '0');
  EXPECT_EQ(reapRecord(file, "reap-Ab3xY9.file"),
            "{\"path\":\"/data/local/tmp/a.bin\",\"device\":66306,\"inode\":1234,\"bytes\":10,"
            "\"sha256\":\"" +
                std::string(64, '0') +
                "\",\"directory\":false,\"quarantine\":\"reap-Ab3xY9.file\"}");

  Identity directory;
  directory.path = "/data/local/tmp/d";
  directory.device = 1;
  directory.inode = 2;
  directory.directory = true;
  EXPECT_EQ(reapRecord(directory, "reap-000000.file"),
            "{\"path\":\"/data/local/tmp/d\",\"device\":1,\"inode\":2,\"bytes\":0,\"sha256\":\"\","
            "\"directory\":true,\"quarantine\":\"reap-000000.file\"}");
}

constexpr char kRecordTooLong[] = "artifact path too long for a durable reap record";

// The check before a removal and the reader that recovers an interrupted
// one agree on the longest record: one that fits is read back whole.
TEST(ReapRecord, FitsExactlyWhenTheReaderTakesIt) {
  TempTree tree;
  Fd directory(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Control characters are written as six-byte escapes. The identity is one
  // not yet hashed, as a "writing" receipt gives it; the record will carry
  // the digest taken just before it is written.
  Identity identity;
  identity.path = "/data/local/tmp/" + std::string(2600, '\x01');
  identity.device = 66306;
  identity.inode = 1234;
  identity.bytes = 10;
  Identity hashed = identity;
  hashed.sha256 = std::string(64, 'f');
  const std::size_t shorter = reapRecord(hashed, "reap-Ab3xY9.file").size();
  ASSERT_LT(shorter + 1, kMaxRecordBytes);
  identity.path += "/" + std::string(kMaxRecordBytes - shorter - 1, 'a');
  hashed.path = identity.path;
  const std::string longest = reapRecord(hashed, "reap-Ab3xY9.file");
  ASSERT_EQ(longest.size(), kMaxRecordBytes);

  std::string error = "untouched";
  EXPECT_TRUE(reapRecordFits(identity, &error));
  EXPECT_EQ(error, "untouched");
  ASSERT_TRUE(savePrivate(directory.get(), "reap-Ab3xY9.json", longest, &error)) << error;
  std::string read;
  ASSERT_TRUE(readPrivateRecord(directory.get(), "reap-Ab3xY9.json", &read));
  EXPECT_TRUE(read == longest);

  identity.path += "a";
  EXPECT_FALSE(reapRecordFits(identity, &error));
  EXPECT_EQ(error, kRecordTooLong);
  Identity folder = identity;
  folder.directory = true;
  folder.bytes = 0;
  // A directory's record has no digest: 64 bytes more path still fit.
  folder.path += std::string(63, 'a');
  EXPECT_TRUE(reapRecordFits(folder, nullptr));
}

// A removal whose reap record the reader could not take back after a crash
// would leave its quarantine entry stuck for ever: it is refused before
// anything is written or moved.
TEST(ReapRecord, ARemovalWhoseRecordWouldBeTooLongIsRefusedUpFront) {
  tarnwick_test::Scene scene;
  std::string relative;
  for (int level = 0; level < 11; ++level) {
    relative += std::string(250, '\x01');
    scene.directory(relative);
    relative += "/";
  }
  const std::string file = scene.file(relative + "app.apk", "package bytes");
  const tarnwick_test::CommandResult result =
      scene.run("apply", {tarnwick_test::retiredEntry(file, "task 3")});
  EXPECT_EQ(result.status, 2) << result.err;
  Report report;
  ASSERT_TRUE(tarnwick_test::readReport(result.out, &report)) << result.out;
  const Item* row = tarnwick_test::rowFor(report, file);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->disposition, "recovery-pending");
  EXPECT_EQ(row->reason, kRecordTooLong);
  EXPECT_EQ(readFile(file), "package bytes");
  EXPECT_FALSE(tarnwick_test::exists(scene.receiptRoot()));
}

TEST(SavePrivate, WritesDurablyAndReplacesTheFinalName) {
  TempTree tree;
  Fd directory(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  tree.file("record.json", "old content, longer than the new one");
  std::string error;
  ASSERT_TRUE(savePrivate(directory.get(), "record.json", "{\"new\":1}", &error)) << error;
  EXPECT_EQ(readFile(tree.at("record.json")), "{\"new\":1}");
  struct stat status {};
  ASSERT_EQ(::lstat(tree.at("record.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(tree.path()), std::vector<std::string>{"record.json"});
}

TEST(SavePrivate, LeavesNoTemporaryAfterAFailure) {
  TempTree tree;
  Fd directory(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  // The final name is a directory that is not empty: the rename fails.
  tree.directory("taken");
  tree.file("taken/inside", "x");
  std::string error;
  EXPECT_FALSE(savePrivate(directory.get(), "taken", "content", &error));
  EXPECT_EQ(error, "cannot persist private artifact record");

  // A file size limit cuts the write short, then refuses the rest.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  error.clear();
  const bool saved = savePrivate(directory.get(), "record.json", "0123456789", &error);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(error, "cannot persist private artifact record");

  EXPECT_EQ(entries(tree.path()), std::vector<std::string>{"taken"});
}

// More records than one window holds, with a failing one in each window:
// every other record is in place with its content, each failed one says
// why, and no temporary is left.
TEST(WritePrivateBatch, EachRecordSucceedsOrFailsAlone) {
  TempTree tree;
  Fd directory(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  std::vector<PrivateWrite> writes;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kPrivateWriteWindow * 2 + 3; ++i) {
    const std::string name = "record-" + std::to_string(i);
    // A directory that is not empty under the final name fails the rename.
    if (i % kPrivateWriteWindow == 5) {
      tree.directory(name);
      tree.file(name + "/inside", "x");
    }
    expected.push_back(name);
    writes.push_back(PrivateWrite{name, "content " + std::to_string(i), false, ""});
  }
  std::size_t steps = 0;
  writePrivateBatch(directory.get(), source.get(), &writes, [&] { ++steps; });
  // Before each creation, and before each flush and each rename of a record
  // written.
  EXPECT_EQ(steps, writes.size() * 3);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i % kPrivateWriteWindow == 5) {
      EXPECT_FALSE(writes[i].placed) << i;
      EXPECT_EQ(writes[i].error, kNotPersisted) << i;
      continue;
    }
    EXPECT_TRUE(writes[i].placed) << i << ": " << writes[i].error;
    EXPECT_EQ(readFile(tree.at(writes[i].name)), "content " + std::to_string(i));
    struct stat status {};
    ASSERT_EQ(::lstat(tree.at(writes[i].name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
  std::vector<std::string> names = entries(tree.path());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace device_artifact_lifecycle
