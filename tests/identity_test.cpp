/*
 * Checks how a file or directory on disk becomes an identity, and how two identities are compared.
 * Real entries are made in a temporary tree, inspected by path or through an open directory, and
 * set against stat results and a digest computed separately with OpenSSL. Refusals are tested for
 * their exact message and for what they leave in the caller's identity. The comparison and the
 * conversion from a stat result are tested on values made in memory, without touching the disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

// The SHA-256 of no bytes at all, which an empty file must get; a directory gets an empty string
// instead.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The digest through OpenSSL's EVP interface, independent of the code under
// test.
std::string evpDigest(const std::string& content) {
  // Sized for the largest digest OpenSSL has. SHA-256 sets length to 32, so the loop gives 64
  // characters and ignores the rest.
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), sum, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xe3 becomes "e" and then "3".
    text += kHex[sum[i] >> 4];
    text += kHex[sum[i] & 15];
  }
  return text;
}

TEST(InspectIdentity, TakesTheIdentityOfARegularFile) {
  TempTree tree;
  std::string content;
  // Comes to 48890 bytes, so the digest is tested on more than a few short lines.
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string path = tree.file("artifact.apk", content);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);

  Identity identity;
  std::string error;
  // The limit equals the file's size, which is still allowed.
  ASSERT_TRUE(inspectIdentity(path, &identity, content.size(), &error)) << error;
  EXPECT_EQ(identity.path, path);
  EXPECT_EQ(identity.device, static_cast<std::uint64_t>(status.st_dev));
  EXPECT_EQ(identity.inode, static_cast<std::uint64_t>(status.st_ino));
  EXPECT_EQ(identity.bytes, content.size());
  EXPECT_EQ(identity.sha256, evpDigest(content));
  EXPECT_FALSE(identity.directory);
  EXPECT_TRUE(error.empty());
}

// Through a directory already open, the entry is reached there, whatever its
// path now names, and the identity carries the path it is reported as.
TEST(InspectIdentityAt, ReachesTheEntryThroughTheOpenDirectory) {
  TempTree tree;
  tree.directory("old");
  const std::string content = "moved with its directory";
  tree.file("old/artifact", content);
  // Opened before the rename. The descriptor stays with the directory itself, so the entry can
  // still be reached although "old" no longer names anything.
  Fd directory(::open(tree.at("old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(directory.get(), 0);
  ASSERT_EQ(::rename(tree.at("old").c_str(), tree.at("new").c_str()), 0);

  Identity identity;
  std::string error;
  ASSERT_TRUE(inspectIdentityAt(directory.get(), "artifact", "/reported/artifact", &identity,
                                content.size(), &error))
      << error;
  EXPECT_EQ(identity.path, "/reported/artifact");
  EXPECT_EQ(identity.sha256, evpDigest(content));
  Identity atPath;
  ASSERT_TRUE(inspectIdentity(tree.at("new/artifact"), &atPath, content.size(), nullptr));
  // identityMatches compares paths, and these two differ on purpose. Copying the path leaves
  // device, inode, size, kind and digest to be compared.
  atPath.path = identity.path;
  EXPECT_TRUE(identityMatches(identity, atPath, true));

  // A bad descriptor and a missing name give the same message, so a caller cannot tell them apart
  // by the text.
  EXPECT_FALSE(inspectIdentityAt(-1, "artifact", "/x", &identity, content.size(), &error));
  EXPECT_EQ(error, "artifact unavailable");
  EXPECT_FALSE(inspectIdentityAt(directory.get(), "missing", "/x", &identity, 1, &error));
  EXPECT_EQ(error, "artifact unavailable");
}

TEST(InspectIdentity, EmptyFileAndDirectory) {
  TempTree tree;
  Identity empty;
  ASSERT_TRUE(inspectIdentity(tree.file("empty", ""), &empty, 1, nullptr));
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_EQ(empty.sha256, kEmptyDigest);

  // The directory has contents, yet its identity shows 0 bytes and no digest, and the limit of 1
  // does not stand in its way.
  const std::string directory = tree.directory("dir", 0755);
  tree.file("dir/inside", "content");
  tree.directory("dir/sub");  // a directory's link count is never checked
  Identity identity;
  ASSERT_TRUE(inspectIdentity(directory, &identity, 1, nullptr));
  EXPECT_EQ(identity.bytes, 0u);
  EXPECT_EQ(identity.sha256, "");
  EXPECT_TRUE(identity.directory);
}

TEST(InspectIdentity, HashLimitIsInclusiveAndCheckedBeforeReading) {
  TempTree tree;
  const std::string path = tree.file("f", std::string(100, 'x'));
  Identity identity;
  // Also fills in a digest, so the empty one expected after the refused call shows that the old
  // value was cleared.
  EXPECT_TRUE(inspectIdentity(path, &identity, 100, nullptr));
  std::string error;
  EXPECT_FALSE(inspectIdentity(path, &identity, 99, &error));
  EXPECT_EQ(error, "artifact hash exceeds limit or cannot be read");
  // Refused by its size, before any byte was hashed.
  EXPECT_EQ(identity.sha256, "");
  // This refusal still stores the size, unlike those in the next test, which leave the identity as
  // it was. A caller must therefore go by the return value and not by whether the identity has
  // been filled.
  EXPECT_EQ(identity.bytes, 100u);
}

TEST(InspectIdentity, RefusalsCarryTheirFixedMessages) {
  TempTree tree;
  tree.file("file", "content");
  tree.directory("dir");
  tree.symlink(tree.at("file"), "final-link");
  tree.symlink(tree.at("dir"), "dir-link");
  tree.file("dir/target", "content");
  tree.file("linked", "content");
  // Gives the file a link count of 2, which is enough for it to be refused as an owned regular
  // file.
  ASSERT_EQ(::link(tree.at("linked").c_str(), tree.at("second-name").c_str()), 0);
  const std::string foreign = tree.file("foreign", "content");
  // Needs privilege, like the directory's chown below; without it the test stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string foreignDir = tree.directory("foreign-dir");
  ASSERT_EQ(::chown(foreignDir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkfifo(tree.at("fifo").c_str(), 0600), 0);

  // The table keeps pointers into this string, so it has to outlive the cases.
  const std::string unowned = "artifact is not an owned regular file/directory";
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  // The place of a link decides the message: as the last component it is found but not accepted,
  // among the directories it makes the path unavailable. The paths with a trailing slash or
  // dot-dot lead to existing entries and are refused for their spelling.
  const Case cases[] = {
      {"final symbolic link", tree.at("final-link"), unowned.c_str()},
      {"link among the directories", tree.at("dir-link/target"), "artifact unavailable"},
      {"second hard link", tree.at("linked"), unowned.c_str()},
      {"another owner", foreign, unowned.c_str()},
      {"directory of another owner", foreignDir, unowned.c_str()},
      {"fifo", tree.at("fifo"), unowned.c_str()},
      {"missing", tree.at("missing"), "artifact unavailable"},
      {"relative", "relative/file", "artifact unavailable"},
      {"trailing slash", tree.at("dir/"), "artifact unavailable"},
      {"dot-dot", tree.at("dir/../file"), "artifact unavailable"},
  };
  for (const Case& c : cases) {
    Identity identity;
    // A marker that must survive, showing that these refusals come before anything is stored.
    identity.path = "untouched";
    std::string error;
    EXPECT_FALSE(inspectIdentity(c.path, &identity, 1 << 20, &error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    EXPECT_EQ(identity.path, "untouched") << c.name;
    // The message is optional: without a place for it the call must still refuse.
    EXPECT_FALSE(inspectIdentity(c.path, &identity, 1 << 20, nullptr)) << c.name;
  }
  std::string error;
  // The limit of 1 is below the file's 7 bytes, yet the message is about the destination, so that
  // check has to come first.
  EXPECT_FALSE(inspectIdentity(tree.at("file"), nullptr, 1, &error));
  EXPECT_EQ(error, "missing identity destination");
}

TEST(IdentityMatches, ComparesEveryFieldAndTheDigestOnlyWhenAsked) {
  Identity base;
  base.path = "/data/local/tmp/App.apk";
  base.device = 7;
  base.inode = 42;
  base.bytes = 10;
  base.sha256 = kEmptyDigest;

  // Differs in the digest alone, so the last argument decides the result.
  Identity other = base;
  other.sha256 = std::string(64, 'a');
  EXPECT_TRUE(identityMatches(base, other, false));
  EXPECT_FALSE(identityMatches(base, other, true));
  EXPECT_TRUE(identityMatches(base, base, true));

  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*change)(Identity*);
  };
  const Case cases[] = {
      {"path letter case", [](Identity* i) { i->path = "/data/local/tmp/app.apk"; }},
      {"path prefix", [](Identity* i) { i->path = "/data/local/tmp/App.ap"; }},
      {"device", [](Identity* i) { i->device = 8; }},
      {"inode", [](Identity* i) { i->inode = 43; }},
      {"bytes", [](Identity* i) { i->bytes = 11; }},
      {"directory", [](Identity* i) { i->directory = true; }},
  };
  // The digest is left out of the comparison, so the one changed field has to cause the mismatch.
  // The shortened path would slip through a comparison that stopped at the end of the shorter
  // string.
  for (const Case& c : cases) {
    Identity changed = base;
    c.change(&changed);
    EXPECT_FALSE(identityMatches(base, changed, false)) << c.name;
  }
}

TEST(FromStat, SizeOnlyForRegularFiles) {
  struct stat status {};
  status.st_dev = 3;
  status.st_ino = 9;
  // Stays at 4096 while the mode changes, so the 0 bytes for the directory and the link come from
  // their type. Only the regular file keeps the size.
  status.st_size = 4096;
  status.st_mode = S_IFDIR | 0700;
  Identity directory = fromStat("/d", status);
  EXPECT_EQ(directory.bytes, 0u);
  EXPECT_TRUE(directory.directory);
  status.st_mode = S_IFLNK | 0777;
  Identity link = fromStat("/l", status);
  EXPECT_EQ(link.bytes, 0u);
  EXPECT_FALSE(link.directory);
  status.st_mode = S_IFREG | 0600;
  Identity file = fromStat("/f", status);
  EXPECT_EQ(file.bytes, 4096u);
  EXPECT_EQ(file.device, 3u);
  EXPECT_EQ(file.inode, 9u);
  EXPECT_EQ(file.sha256, "");
}

}  // namespace
}  // namespace device_artifact_lifecycle
