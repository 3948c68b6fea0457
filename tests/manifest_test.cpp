/*
 * Tests how a manifest is read, from the file that holds it down to the single fields of an entry.
 * Small builders compose JSON text, read() passes it to readManifest with a destination that
 * already has entries, and the outcome is compared as a whole. A refusal must leave that
 * destination untouched, and a success must replace it. Problems with the file, the JSON or entry
 * limit, and a single element each have their own error text, which tells the tables at what stage
 * a text was turned away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/lifecycle.h"
#include "tests/support/command.h"
#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;

constexpr std::uint32_t kLimit = 256;
// 512 KiB. A text of exactly this size is accepted, and one byte more is refused as an unreadable
// file, before its content matters.
constexpr std::size_t kMaxManifestBytes = 524288;
// Any owner other than the user running the test would do. Changing the owner to it takes
// privilege, so the row that uses it checks the chown itself.
constexpr uid_t kOtherUser = 65534;

// 64 hexadecimal digits, the length of a SHA-256 digest. Reading a manifest does not open the
// artifacts, so it need not belong to any real content.
const char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One manifest element; fields replaces the evidence and retired members
// (and may add others) so that a row can break exactly one thing.
std::string element(const std::string& path, const std::string& fields) {
  // fields is spliced in after a comma and so must hold at least one complete member. The path is
  // inserted without escaping, so quotes or backslashes in it would break the JSON.
  return "{\"path\":\"" + path + "\",\"device\":64769,\"inode\":1234,\"bytes\":5,\"sha256\":\"" +
         kDigest + "\",\"directory\":false," + fields + "}";
}

// The accepted baseline; passing a different path is enough to turn it into a faulty entry.
std::string good(const std::string& path = "/data/local/tmp/a") {
  return element(path, "\"evidence\":\"task 7\",\"retired\":true");
}

// Elements get distinct paths f0, f1 and so on, so the limit rows are not also rows about
// duplicates. A count of 257 gives one entry more than a limit of 256 allows.
std::string array(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += good("/data/local/tmp/f" + std::to_string(i));
  }
  return text + "]";
}

// Trailing spaces are legal JSON white space, so the size grows while the value stays the same.
// size must be at least the length of text, because the unsigned subtraction would wrap otherwise.
std::string padded(const std::string& text, std::size_t size) {
  return text + std::string(size - text.size(), ' ');
}

// Order counts: entries are compared index by index, and the size check first keeps the loop
// inside both vectors.
bool sameEntries(const std::vector<ManifestEntry>& a, const std::vector<ManifestEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!identityMatches(a[i].identity, b[i].identity, true) || a[i].evidence != b[i].evidence ||
        a[i].retired != b[i].retired) {
      return false;
    }
  }
  return true;
}

// A vector that a failed read must leave exactly as it was.
std::vector<ManifestEntry> filled() {
  // The values differ from those of the builders, and there are two entries, so clearing,
  // appending or overwriting the vector would each be noticed.
  ManifestEntry entry;
  entry.identity.path = "/data/local/tmp/earlier";
  entry.identity.inode = 99;
  entry.evidence = "earlier";
  entry.retired = true;
  return {entry, entry};
}

struct Outcome {
  bool ok;
  std::string error;
  std::vector<ManifestEntry> entries;
};

Outcome read(const std::string& path, std::uint32_t limit = kLimit) {
  // Starting from two old entries also tests success: a one-element manifest must end with size 1,
  // where appending would give 3.
  Outcome outcome{false, "", filled()};
  outcome.ok = readManifest(path, &outcome.entries, limit, &outcome.error);
  return outcome;
}

// Checks the three parts of a refusal together: the result, the exact text and the unchanged
// destination.
void expectRefused(const Outcome& outcome, const std::string& error) {
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, error);
  EXPECT_TRUE(sameEntries(outcome.entries, filled()));
}

// count is compared only for accepted texts; in a refused row it is a placeholder.
struct TextCase {
  const char* name;
  std::string text;
  std::uint32_t limit;
  const char* error;  // nullptr: accepted
  std::size_t count;
};

TEST(ReadManifest, TextsAndElements) {
  // Deep enough to exhaust the stack of a parser that recurses without a bound. Even with its
  // closing half the text has 400000 bytes, below the size limit, so it does reach the parser.
  const std::string nested(200000, '[');
  // "invalid historical manifest" covers text that is not one JSON array or has too many entries;
  // "incomplete historical manifest entry" covers an element that fails its own checks. The closed
  // nesting gets the second, since it is a valid array whose one element is not an object.
  const std::vector<TextCase> cases = {
      {"empty array", "[]", kLimit, nullptr, 0},
      {"white space around the array", " \n\t[ ]\r\n", kLimit, nullptr, 0},
      {"one element", "[" + good() + "]", kLimit, nullptr, 1},
      {"empty evidence",
       "[" + element("/data/local/tmp/a", R"("evidence":"","retired":true)") + "]", kLimit, nullptr,
       1},
      {"other members ignored",
       "[" + element("/data/local/tmp/a", R"("evidence":"e","retired":false,"note":[1,{}])") + "]",
       kLimit, nullptr, 1},
      {"first of duplicate members counts",
       "[" + element("/data/local/tmp/a", R"("evidence":"e","retired":true,"retired":1)") + "]",
       kLimit, nullptr, 1},
      {"entries at the limit", array(256), 256, nullptr, 256},
      {"entries over the limit", array(257), 256, "invalid historical manifest", 0},
      {"empty array at limit zero", "[]", 0, nullptr, 0},
      {"one entry over limit zero", "[" + good() + "]", 0, "invalid historical manifest", 0},
      {"largest accepted size", padded(array(3), kMaxManifestBytes), kLimit, nullptr, 3},
      {"one byte too large", padded("[]", kMaxManifestBytes + 1), kLimit,
       "unsafe or unreadable manifest", 0},
      {"empty file", "", kLimit, "invalid historical manifest", 0},
      {"trailing text", "[] x", kLimit, "invalid historical manifest", 0},
      {"second value", "[][]", kLimit, "invalid historical manifest", 0},
      {"trailing comma", "[" + good() + ",]", kLimit, "invalid historical manifest", 0},
      {"comment", "[] // none", kLimit, "invalid historical manifest", 0},
      {"object root", good(), kLimit, "invalid historical manifest", 0},
      {"string root", "\"[]\"", kLimit, "invalid historical manifest", 0},
      {"deeply nested, unclosed", nested, kLimit, "invalid historical manifest", 0},
      {"deeply nested, closed", nested + std::string(nested.size(), ']'), kLimit,
       "incomplete historical manifest entry", 0},
      {"element not an object", "[5]", kLimit, "incomplete historical manifest entry", 0},
      {"retired as number",
       "[" + element("/data/local/tmp/a", R"("evidence":"e","retired":1)") + "]", kLimit,
       "incomplete historical manifest entry", 0},
      {"retired as text",
       "[" + element("/data/local/tmp/a", R"("evidence":"e","retired":"true")") + "]", kLimit,
       "incomplete historical manifest entry", 0},
      {"retired missing", "[" + element("/data/local/tmp/a", R"("evidence":"e")") + "]", kLimit,
       "incomplete historical manifest entry", 0},
      {"evidence missing", "[" + element("/data/local/tmp/a", R"("retired":true)") + "]", kLimit,
       "incomplete historical manifest entry", 0},
      {"evidence as number",
       "[" + element("/data/local/tmp/a", R"("evidence":7,"retired":true)") + "]", kLimit,
       "incomplete historical manifest entry", 0},
      {"relative path", "[" + good("data/local/tmp/a") + "]", kLimit,
       "incomplete historical manifest entry", 0},
      {"zero inode",
       R"([{"path":"/a","device":1,"inode":0,"bytes":0,"sha256":"","directory":true,)"
       R"("evidence":"e","retired":true}])",
       kLimit, "incomplete historical manifest entry", 0},
      {"bad element after good ones", "[" + good() + "," + good() + ",{}]", kLimit,
       "incomplete historical manifest entry", 0},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // Mode 0644 passes the file checks, so the text and the limit decide the outcome.
    const Outcome outcome = read(tree.file("manifest.json", c.text, 0644), c.limit);
    if (c.error != nullptr) {
      expectRefused(outcome, c.error);
      continue;
    }
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.entries.size(), c.count);
  }
}

// One way to present the same sound text; accepted says whether the file around it is acceptable.
struct FileCase {
  const char* name;
  // Prepares the tree and returns the manifest path to read.
  std::function<std::string(const TempTree&, const std::string& text)> make;
  bool accepted;
};

TEST(ReadManifest, FileChecks) {
  const std::vector<FileCase> cases = {
      {"mode 0600", [](const TempTree& t, const std::string& s) { return t.file("m", s, 0600); },
       true},
      {"mode 0644", [](const TempTree& t, const std::string& s) { return t.file("m", s, 0644); },
       true},
      {"mode 0664", [](const TempTree& t, const std::string& s) { return t.file("m", s, 0664); },
       false},
      {"mode 0666", [](const TempTree& t, const std::string& s) { return t.file("m", s, 0666); },
       false},
      {"group-writable only",
       [](const TempTree& t, const std::string& s) { return t.file("m", s, 0620); }, false},
      {"other-writable only",
       [](const TempTree& t, const std::string& s) { return t.file("m", s, 0602); }, false},
      {"link to a good file",
       [](const TempTree& t, const std::string& s) {
         // The target alone would be accepted, as the mode 0644 row shows, so the refusal is due
         // to the link.
         return t.symlink(t.file("m", s, 0644), "link");
       },
       false},
      {"reached through a linked directory",
       [](const TempTree& t, const std::string& s) {
         // The last component is a regular file here and a directory above it is the link, so
         // checking just the final name for a link would not be enough.
         t.directory("real");
         t.file("real/m", s, 0644);
         t.symlink(t.at("real"), "via");
         return t.at("via/m");
       },
       false},
      {"second hard link",
       [](const TempTree& t, const std::string& s) {
         const std::string path = t.file("m", s, 0644);
         ::link(path.c_str(), t.at("second").c_str());
         // The returned name is the original one. It is refused because the file now has two
         // names, through either of which it could be changed.
         return path;
       },
       false},
      {"owned by another user",
       [](const TempTree& t, const std::string& s) {
         const std::string path = t.file("m", s, 0644);
         // Checked, because without the change the file would be a sound one and the row would
         // fail for a misleading reason.
         EXPECT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
         return path;
       },
       false},
      {"a FIFO",
       [](const TempTree& t, const std::string&) {
         const std::string path = t.at("fifo");
         // Opening a FIFO for reading normally blocks until a writer appears. There is none here,
         // so a reader that opened it that way would hang the test.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       false},
      {"a directory", [](const TempTree& t, const std::string&) { return t.directory("d"); },
       false},
      {"missing", [](const TempTree& t, const std::string&) { return t.at("missing"); }, false},
      {"relative path",
       [](const TempTree& t, const std::string& s) { return t.file("m", s, 0644).substr(1); },
       false},
      {"trailing slash",
       [](const TempTree& t, const std::string& s) { return t.file("m", s, 0644) + "/"; }, false},
  };
  // Valid JSON with one good entry, so a refusal in any row comes from the file and not from its
  // content.
  const std::string text = "[" + good() + "]";
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const Outcome outcome = read(c.make(tree, text));
    if (!c.accepted) {
      // The same text for every kind of bad file, a missing one included.
      expectRefused(outcome, "unsafe or unreadable manifest");
      continue;
    }
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.entries.size(), 1u);
  }
}

TEST(ReadManifest, CopiesEveryFieldInFileOrder) {
  TempTree tree;
  // The second entry holds the edge values: the largest 64-bit device number, zero bytes, an empty
  // digest and empty evidence. Its fields differ from those of the first, so a mix-up between
  // entries would show.
  const std::string text =
      "[" + good("/data/local/tmp/one") + "," +
      R"({"path":"/data/local/tmp/two","device":18446744073709551615,"inode":7,"bytes":0,)"
      R"("sha256":"","directory":true,"evidence":"","retired":false}])";
  // The two old entries must be replaced; if the new ones were appended, the size would be 4.
  std::vector<ManifestEntry> entries = filled();
  std::string error;
  ASSERT_TRUE(readManifest(tree.file("m", text, 0600), &entries, kLimit, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);

  EXPECT_EQ(entries[0].identity.path, "/data/local/tmp/one");
  EXPECT_EQ(entries[0].identity.device, 64769u);
  EXPECT_EQ(entries[0].identity.inode, 1234u);
  EXPECT_EQ(entries[0].identity.bytes, 5u);
  EXPECT_EQ(entries[0].identity.sha256, kDigest);
  EXPECT_FALSE(entries[0].identity.directory);
  EXPECT_EQ(entries[0].evidence, "task 7");
  EXPECT_TRUE(entries[0].retired);

  EXPECT_EQ(entries[1].identity.path, "/data/local/tmp/two");
  // This is 2^64 - 1. A parser that went through double would round it to 2^64, which no longer
  // fits the field.
  EXPECT_EQ(entries[1].identity.device, 18446744073709551615u);
  EXPECT_EQ(entries[1].identity.inode, 7u);
  EXPECT_EQ(entries[1].identity.bytes, 0u);
  EXPECT_EQ(entries[1].identity.sha256, "");
  EXPECT_TRUE(entries[1].identity.directory);
  EXPECT_EQ(entries[1].evidence, "");
  EXPECT_FALSE(entries[1].retired);
}

// The inspect output is a one-entry manifest: as printed, and once an
// operator has filled in evidence and retired it.
TEST(ReadManifest, AcceptsInspectOutput) {
  TempTree tree;
  const std::string artifact = tree.file("artifact.apk", "package bytes");
  Identity inspected;
  ASSERT_TRUE(inspectIdentity(artifact, &inspected, 1024, nullptr));
  const tarnwick_test::CommandResult printed = tarnwick_test::runTool({"inspect", artifact});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // Guards the subtraction below, which would wrap for an empty output.
  ASSERT_FALSE(printed.out.empty());
  // Drops the last character, the line end, for the edited copy; the "as printed" row keeps it and
  // so shows that it is harmless.
  const std::string output = printed.out.substr(0, printed.out.size() - 1);

  std::string retired = output;
  // Must equal the printed text byte for byte, member order and spacing included, as it is
  // searched for as a plain string.
  const std::string unset = R"("evidence":"","retired":false)";
  const std::size_t at = retired.find(unset);
  // Fatal, because replace with npos as its position would throw.
  ASSERT_NE(at, std::string::npos) << output;
  retired.replace(at, unset.size(), R"("evidence":"build 42 finished","retired":true)");

  struct Case {
    const char* name;
    std::string text;
    const char* evidence;
    bool retired;
  };
  const Case cases[] = {
      {"as printed", printed.out, "", false},
      {"retired with evidence", retired, "build 42 finished", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestEntry> entries;
    std::string error;
    // A limit of 1 is just enough and so also holds the output to a single entry. The manifest is
    // rewritten under the same name for each row.
    ASSERT_TRUE(readManifest(tree.file("manifest.json", c.text, 0600), &entries, 1, &error))
        << error;
    ASSERT_EQ(entries.size(), 1u);
    // Compares with an identity obtained directly from the library, so the printed form must carry
    // it through without loss.
    EXPECT_TRUE(identityMatches(entries[0].identity, inspected, true));
    EXPECT_EQ(entries[0].evidence, c.evidence);
    EXPECT_EQ(entries[0].retired, c.retired);
  }
}

TEST(ReadManifest, MissingDestinationAndMissingErrorText) {
  TempTree tree;
  const std::string path = tree.file("m", "[" + good() + "]", 0600);
  std::string error;
  // The manifest is a good one, so the missing destination alone causes the failure.
  EXPECT_FALSE(readManifest(path, nullptr, kLimit, &error));
  EXPECT_EQ(error, "missing manifest destination");

  std::vector<ManifestEntry> entries = filled();
  // The error pointer is optional, both on failure, where there is a text to drop, and on success.
  EXPECT_FALSE(readManifest(tree.file("bad", "[{}]", 0600), &entries, kLimit, nullptr));
  EXPECT_TRUE(sameEntries(entries, filled()));
  EXPECT_TRUE(readManifest(path, &entries, kLimit, nullptr));
  // One entry and not three: the old contents survive the failed read and are replaced by the
  // successful one.
  EXPECT_EQ(entries.size(), 1u);
}

}  // namespace
}  // namespace device_artifact_lifecycle
