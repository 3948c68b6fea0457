/*
 * Tests how receipt records are read from and written to a private directory. The fixture holds
 * that directory open, and most tests write one record under a fixed name and pass the descriptor
 * and the name to readReceipt. Record texts are assembled from a list of members with raw JSON
 * values, so a test can spoil one member and keep the others valid. Further tests vary the
 * document syntax, the size, the nesting and the kind of file, and the last one sends receiptJson
 * output back through the reader.
 */
#include "lifecycle/receipts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle/identity.h"
#include "lifecycle/json.h"
#include "tests/support/bounded_call.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::exists;
using tarnwick_test::finishesWithin;
using tarnwick_test::readFile;
using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

// The six characters between "lease-" and ".json" mix letters, a digit and punctuation, all of
// which a receipt name may contain.
constexpr char kName[] = "lease-a1_b.-.json";
// The largest record in bytes that is still read; the size and nesting tests calculate their
// padding from it.
constexpr std::size_t kRecordLimit = 16384;
// Stands for any user other than the one running the tests. Giving a file to it takes the
// privilege to change owners, so the ownership case fails in its setup without that privilege.
constexpr uid_t kOtherUser = 1234;
// A FIFO opened without O_NONBLOCK waits for a writer forever; reads of
// unsound files run in a child that is ended after this long.
constexpr unsigned kHangGuardSeconds = 30;
// 64 lowercase hex digits, the length of a SHA-256 digest in hex. The case matters, as a digest
// with capitals is refused below.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One member of a receipt record, its value as raw JSON text.
struct Member {
  std::string key;
  std::string value;
};

// Keep the six identity members first: the document test splits the list after the sixth. Each
// call returns a new list, so tests can edit theirs freely.
std::vector<Member> goodMembers() {
  return {
      {"path", "\"/data/local/tmp/app.apk\""},
      {"device", "2049"},
      {"inode", "131077"},
      {"bytes", "4096"},
      {"sha256", std::string("\"") + kDigest + "\""},
      {"directory", "false"},
      {"schema", "1"},
      {"phase", "\"ready\""},
      {"boot", "\"6f1c2a0e-8d7b-4c55-9a3e-1b2c3d4e5f60\""},
      {"reference", "\"\""},
      {"pid", "4242"},
      {"start", "987654"},
      {"kind", "0"},
  };
}

std::string object(const std::vector<Member>& members) {
  std::string text = "{";
  for (const Member& member : members) {
    // Only the opening brace is there before the first member, so a length above 1 means that a
    // comma is needed. An empty list gives "{}".
    if (text.size() > 1) text += ",";
    // Values go in unescaped, which is what allows a test to insert numbers of the wrong form,
    // null or whole objects.
    text += "\"" + member.key + "\":" + member.value;
  }
  return text + "}";
}

// The good record with key set to value (raw JSON), added when absent, or
// with key removed when value is none.
std::string recordWith(const std::string& key, std::optional<std::string> value) {
  std::vector<Member> members;
  bool found = false;
  for (const Member& member : goodMembers()) {
    if (member.key != key) {
      members.push_back(member);
    } else if (value) {
      // Replaced in place, so the member order stays that of the good record and only the value
      // under test differs.
      members.push_back({key, *value});
      found = true;
    } else {
      found = true;
    }
  }
  // Reached with a value only for a key the good record lacks, such as "operation", which then
  // goes last.
  if (!found && value) members.push_back({key, *value});
  return object(members);
}

// The raw value of key among members, which must hold it.
std::string& valueOf(std::vector<Member>& members, const std::string& key) {
  for (Member& member : members) {
    if (member.key == key) return member.value;
  }
  // Throws instead of inventing a member, so a misspelled key fails the test rather than leaving
  // it to check an unchanged good record. The returned reference is valid only until the list
  // grows.
  throw std::logic_error("no member " + key);
}

std::string goodRecord() {
  return object(goodMembers());
}

// The good record with raw members placed before or after all others.
std::string leading(const std::string& members) {
  // Drops the good record's opening brace and puts the new members first, so a repeated key comes
  // before the valid one.
  return "{" + members + "," + goodRecord().substr(1);
}
std::string trailing(const std::string& members) {
  const std::string good = goodRecord();
  // Cuts the closing brace and adds the members at the end, so a repeated key comes after the
  // valid one.
  return good.substr(0, good.size() - 1) + "," + members + "}";
}

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.directory("receipts", 0700);
    // readReceipt takes a directory descriptor and an entry name, so this stays open for the whole
    // test.
    root_.reset(::open(tree_.at("receipts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root_.get(), 0);
  }

  std::string write(const std::string& text, mode_t mode = 0600) {
    // Uses the same name for each call, so a later write replaces the earlier record. The default
    // mode 0600 matters, since a record with mode 0640 is refused.
    return tree_.file(std::string("receipts/") + kName, text, mode);
  }

  // Reads the record written with text and checks that reading left it as
  // it was, whatever the outcome.
  bool read(const std::string& text, Receipt* receipt) {
    const std::string path = write(text);
    // The result is held back until the file has been compared, so a rejected record is checked
    // for changes just like an accepted one.
    const bool valid = readReceipt(root_.get(), kName, receipt);
    EXPECT_EQ(readFile(path), text);
    return valid;
  }

  TempTree tree_;
  Fd root_;
};

TEST_F(ReceiptsTest, GoodRecordOfEveryPhaseAndKindIsRead) {
  const char* const kPhases[] = {"writing", "ready", "pm_active", "pm_finished", "recovery"};
  for (const char* phase : kPhases) {
    // Runs all 5 x 4 = 20 combinations, which shows that phase and kind are validated separately
    // and neither restricts the other.
    for (std::uint32_t kind = 0; kind <= 3; ++kind) {
      std::vector<Member> members = goodMembers();
      valueOf(members, "phase") = std::string("\"") + phase + "\"";
      valueOf(members, "kind") = std::to_string(kind);
      Receipt receipt;
      ASSERT_TRUE(read(object(members), &receipt)) << phase << " kind " << kind;
      Identity expected;
      expected.path = "/data/local/tmp/app.apk";
      expected.device = 2049;
      expected.inode = 131077;
      expected.bytes = 4096;
      expected.sha256 = kDigest;
      EXPECT_TRUE(identityMatches(expected, receipt.identity, true));
      // Checked separately from identityMatches, so that the flag is verified whatever that
      // comparison covers.
      EXPECT_FALSE(receipt.identity.directory);
      EXPECT_EQ(receipt.phase, phase);
      EXPECT_EQ(receipt.boot, "6f1c2a0e-8d7b-4c55-9a3e-1b2c3d4e5f60");
      EXPECT_EQ(receipt.reference, "");
      EXPECT_EQ(receipt.pid, 4242);
      EXPECT_EQ(receipt.start, 987654u);
      EXPECT_EQ(receipt.kind, kind);
    }
  }
}

struct ValueCase {
  const char* name;
  const char* key;
  // An optional, because leaving a member out and giving it an empty or null value are different
  // cases.
  std::optional<std::string> value;  // raw JSON; none removes the key
  bool valid;
};

TEST_F(ReceiptsTest, EveryMemberIsValidated) {
  // The wrapping values catch a parser that cuts to 32 bits: 4294967297 is 2^32 + 1 and would
  // become a valid schema 1, 4294967298 would become pid 2 and 4294967299 kind 3. A pid runs from
  // 2 to 2^31 - 1, so 2147483648 is the first one too large. A start time may use all 64 bits, and
  // one more than 18446744073709551615 is refused. Numbers with a fraction or an exponent are
  // rejected even if their value is whole.
  const ValueCase kCases[] = {
      {"schema 1", "schema", "1", true},
      {"schema 2", "schema", "2", false},
      {"schema 0", "schema", "0", false},
      {"schema -1", "schema", "-1", false},
      {"schema 1.0", "schema", "1.0", false},
      {"schema 1e0", "schema", "1e0", false},
      {"schema as string", "schema", "\"1\"", false},
      {"schema beyond 32 bits that wraps to 1", "schema", "4294967297", false},
      {"schema missing", "schema", std::nullopt, false},

      {"phase in other case", "phase", "\"Ready\"", false},
      {"phase in capitals", "phase", "\"READY\"", false},
      {"phase with hyphen", "phase", "\"pm-active\"", false},
      {"phase with blank", "phase", "\"ready \"", false},
      {"phase empty", "phase", "\"\"", false},
      {"phase as number", "phase", "1", false},
      {"phase null", "phase", "null", false},
      {"phase missing", "phase", std::nullopt, false},

      {"boot empty", "boot", "\"\"", true},
      {"boot as number", "boot", "7", false},
      {"boot missing", "boot", std::nullopt, false},

      {"reference set", "reference", "\"session-17\"", true},
      {"reference null", "reference", "null", false},
      {"reference missing", "reference", std::nullopt, false},

      {"pid 2", "pid", "2", true},
      {"pid 2147483647", "pid", "2147483647", true},
      {"pid 1", "pid", "1", false},
      {"pid 0", "pid", "0", false},
      {"pid -2", "pid", "-2", false},
      {"pid 2147483648", "pid", "2147483648", false},
      {"pid beyond 32 bits that wraps to 2", "pid", "4294967298", false},
      {"pid 2.0", "pid", "2.0", false},
      {"pid as string", "pid", "\"42\"", false},
      {"pid missing", "pid", std::nullopt, false},

      {"start 0", "start", "0", true},
      {"start largest", "start", "18446744073709551615", true},
      {"start beyond 64 bits", "start", "18446744073709551616", false},
      {"start -1", "start", "-1", false},
      {"start 1.5", "start", "1.5", false},
      {"start 1e3", "start", "1e3", false},
      {"start as string", "start", "\"5\"", false},
      {"start missing", "start", std::nullopt, false},

      {"kind 3", "kind", "3", true},
      {"kind 4", "kind", "4", false},
      {"kind -1", "kind", "-1", false},
      {"kind 3.0", "kind", "3.0", false},
      {"kind beyond 32 bits that wraps to 3", "kind", "4294967299", false},
      {"kind as string", "kind", "\"3\"", false},
      {"kind missing", "kind", std::nullopt, false},

      {"inode 0", "inode", "0", false},
      {"relative path", "path", "\"data/local/tmp/app.apk\"", false},
      {"path with dot-dot", "path", "\"/data/local/tmp/../app.apk\"", false},
      {"uppercase digest", "sha256",
       "\"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\"", false},
      {"empty digest", "sha256", "\"\"", true},
      {"directory as number", "directory", "1", false},
      {"directory missing", "directory", std::nullopt, false},
      {"device as string", "device", "\"2049\"", false},
      {"unknown member", "operation", "{\"package\":\"com.example\"}", true},
  };
  for (const ValueCase& c : kCases) {
    Receipt receipt;
    // Only one member departs from the good record, so a wrong result points straight at the rule
    // for that member.
    EXPECT_EQ(read(recordWith(c.key, c.value), &receipt), c.valid) << c.name;
  }
}

TEST_F(ReceiptsTest, StringsEndAtAnEscapedNul) {
  std::vector<Member> members = goodMembers();
  // The doubled backslash puts the JSON escape into the file, not a raw NUL byte. The NUL appears
  // only once the string is decoded, and the value is then cut there, giving "ready".
  valueOf(members, "phase") = "\"ready\\u0000more\"";
  valueOf(members, "boot") = "\"boot\\u0000tail\"";
  valueOf(members, "reference") = "\"ref\\u0000tail\"";
  Receipt receipt;
  ASSERT_TRUE(read(object(members), &receipt));
  EXPECT_EQ(receipt.phase, "ready");
  EXPECT_EQ(receipt.boot, "boot");
  EXPECT_EQ(receipt.reference, "ref");

  // Cut at the NUL, the phase is empty and no phase at all.
  valueOf(members, "phase") = "\"\\u0000ready\"";
  EXPECT_FALSE(read(object(members), &receipt));
}

struct DocumentCase {
  const char* name;
  // Has to be a std::string, because two cases contain raw NUL bytes.
  std::string text;
  bool valid;
};

TEST_F(ReceiptsTest, DocumentIsOneStrictJsonObject) {
  const std::string nested = "{\"receipt\":" + goodRecord() + "}";
  // The identity members under a key of their own, the others beside it.
  std::vector<Member> identityMembers;
  std::vector<Member> ownMembers;
  for (const Member& member : goodMembers()) {
    // The six identity members come first.
    (identityMembers.size() < 6 ? identityMembers : ownMembers).push_back(member);
  }
  // An unknown member is allowed by itself, so this record fails only because path, device and the
  // other identity members are missing at the top level.
  ownMembers.push_back({"artifact", object(identityMembers)});
  const std::string identityNested = object(ownMembers);
  const std::string good = goodRecord();
  const std::vector<Member> members = goodMembers();
  const std::string reversed = object(std::vector<Member>(members.rbegin(), members.rend()));

  // Two rules are easy to miss. Of repeated keys the first one counts, so a bad value added at the
  // end does no harm, while the same value at the start spoils the record. A raw NUL byte ends the
  // text: after the closing brace the rest is ignored and the record is valid, but at offset 20 it
  // leaves an unfinished object.
  const DocumentCase kCases[] = {
      {"good record", good, true},
      {"white space around", " \n\t" + good + "\r\n ", true},
      {"members in reverse order", reversed, true},
      {"first duplicate counts, valid first", trailing("\"schema\":2,\"phase\":\"READY\""), true},
      {"first duplicate counts, invalid first", leading("\"schema\":2"), false},
      {"first duplicate phase invalid", leading("\"phase\":\"Ready\""), false},
      {"identity members nested", identityNested, false},
      {"whole record nested", nested, false},
      {"array root", "[" + good + "]", false},
      {"string root", "\"receipt\"", false},
      {"empty file", "", false},
      {"white space only", "  \n", false},
      {"trailing comma", good.substr(0, good.size() - 1) + ",}", false},
      {"comment", "/* receipt */" + good, false},
      {"second document", good + good, false},
      {"text after the document", good + " x", false},
      {"truncated", good.substr(0, good.size() - 1), false},
      {"NUL byte after the document", good + std::string(1, '\0') + "garbage", true},
      {"NUL byte inside the document", good.substr(0, 20) + std::string(1, '\0') + good.substr(20),
       false},
  };
  for (const DocumentCase& c : kCases) {
    Receipt receipt;
    EXPECT_EQ(read(c.text, &receipt), c.valid) << c.name;
  }
}

TEST_F(ReceiptsTest, RecordOfTheLimitIsReadAndOneByteMoreIsNot) {
  const std::string good = goodRecord();
  Receipt receipt;
  // White space after the document is valid JSON, so the padding changes nothing but the length:
  // 16384 bytes are read, and 16385 are not.
  EXPECT_TRUE(read(good + std::string(kRecordLimit - good.size(), ' '), &receipt));
  EXPECT_FALSE(read(good + std::string(kRecordLimit + 1 - good.size(), ' '), &receipt));
}

TEST_F(ReceiptsTest, DeeplyNestedDocumentIsParsedWithoutRecursion) {
  const std::string good = goodRecord();
  const std::string prefix = good.substr(0, good.size() - 1) + ",\"extra\":";
  // Chosen so that prefix, brackets and closing brace stay within the limit; the 1 is for that
  // brace. With a prefix of 400 bytes the depth would be (16384 - 400 - 1) / 2 = 7991, for a total
  // of 400 + 15982 + 1 = 16383 bytes.
  const std::size_t depth = (kRecordLimit - prefix.size() - 1) / 2;
  Receipt receipt;
  EXPECT_TRUE(read(prefix + std::string(depth, '[') + std::string(depth, ']') + "}", &receipt));
  // Filled to exactly the limit, so the size is acceptable and the unclosed brackets must be the
  // reason for the refusal.
  EXPECT_FALSE(read(prefix + std::string(kRecordLimit - prefix.size(), '['), &receipt));

  // Far deeper than any record may be: a recursive parser overflows the
  // stack here, the iterative one that records are parsed with does not.
  constexpr std::size_t kDeep = 200000;
  rapidjson::Document document;
  // Calls the parser directly, since 400000 brackets would never get past the size limit of
  // readReceipt.
  EXPECT_TRUE(parseJson(std::string(kDeep, '[') + std::string(kDeep, ']'), &document));
  EXPECT_FALSE(parseJson(std::string(kDeep, '['), &document));
}

struct FileCase {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture anything; tree, path and record text
  // are all passed in.
  void (*make)(const TempTree& tree, const std::string& relative, const std::string& text);
};

TEST_F(ReceiptsTest, RecordMustBeASoundPrivateFile) {
  // Where a case has content, it is the good record, so a refusal must come from the entry itself:
  // its mode, link count, owner or type.
  const FileCase kCases[] = {
      {"mode 0640", [](const TempTree& t, const std::string& r,
                       const std::string& text) { t.file(r, text, 0640); }},
      {"mode 0600 with set-user-ID", [](const TempTree& t, const std::string& r,
                                        const std::string& text) { t.file(r, text, 04600); }},
      {"second hard link",
       [](const TempTree& t, const std::string& r, const std::string& text) {
         const std::string path = t.file(r, text, 0600);
         // Raises the link count to 2 while content, mode and owner remain acceptable.
         ASSERT_EQ(::link(path.c_str(), (path + "-second").c_str()), 0);
       }},
      {"other owner",
       [](const TempTree& t, const std::string& r, const std::string& text) {
         const std::string path = t.file(r, text, 0600);
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"symbolic link to a valid record",
       [](const TempTree& t, const std::string& r, const std::string& text) {
         t.file(r + "-target", text, 0600);
         // The target is given by its bare name, because a relative link is resolved from the
         // directory that holds the link. The relative path with its root prefix would leave the
         // link dangling, and the case would no longer test a link to a valid record.
         t.symlink(std::string(kName) + "-target", r);
       }},
      {"directory",
       [](const TempTree& t, const std::string& r, const std::string&) { t.directory(r, 0600); }},
      {"FIFO", [](const TempTree& t, const std::string& r,
                  const std::string&) { ASSERT_EQ(::mkfifo(t.at(r).c_str(), 0600), 0); }},
      {"missing", [](const TempTree&, const std::string&, const std::string&) {}},
  };
  int index = 0;
  for (const FileCase& c : kCases) {
    // Each case in a receipt root of its own, so that no case sees another's
    // entries.
    const std::string dir = "root" + std::to_string(index++);
    tree_.directory(dir, 0700);
    Fd root(::open(tree_.at(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.get(), 0);
    const std::string relative = dir + "/" + kName;
    c.make(tree_, relative, goodRecord());
    // Starts as true, so a run that never delivers a result cannot pass for a refusal.
    bool valid = true;
    ASSERT_TRUE(finishesWithin(
        kHangGuardSeconds,
        [&] {
          // The receipt stays inside the callback, because the outcome handed back through valid
          // is all that this test needs.
          Receipt receipt;
          return readReceipt(root.get(), kName, &receipt);
        },
        &valid))
        << c.name << ": the read blocked";
    EXPECT_FALSE(valid) << c.name;
    if (std::string(c.name) != "missing") {
      // Refusing an unsound entry must not remove it. The missing case is left out, as it never
      // had one.
      EXPECT_TRUE(exists(tree_.at(relative))) << c.name;
    }
  }
}

TEST_F(ReceiptsTest, NameMustBeABareEntryName) {
  tree_.directory("receipts/lease-a", 0700);
  // The nested file exists and holds a good record, so the refusal cannot be put down to a missing
  // file or bad content.
  tree_.file("receipts/lease-a/b.json", goodRecord());
  Receipt receipt;
  EXPECT_FALSE(readReceipt(root_.get(), "lease-a/b.json", &receipt));
  write(goodRecord());
  // The record is good at this point, so the null output pointer alone causes the failure, and it
  // must give false rather than crash.
  EXPECT_FALSE(readReceipt(root_.get(), kName, nullptr));
}

TEST_F(ReceiptsTest, WrittenRecordIsTheGoodFormAndReadsBackUnchanged) {
  Receipt written;
  written.identity.path = "/data/local/tmp/app.apk";
  written.identity.device = 2049;
  written.identity.inode = 131077;
  written.identity.bytes = 4096;
  written.identity.sha256 = kDigest;
  written.phase = "ready";
  written.boot = "6f1c2a0e-8d7b-4c55-9a3e-1b2c3d4e5f60";
  written.pid = 4242;
  written.start = 987654;
  // Compares the exact text, so member order and the lack of blanks are fixed too. Reference, kind
  // and directory were never set, which also pins their defaults: empty, 0 and false.
  EXPECT_EQ(receiptJson(written),
            std::string("{\"schema\":1,\"path\":\"/data/local/tmp/app.apk\",\"device\":2049,"
                        "\"inode\":131077,\"bytes\":4096,\"sha256\":\"") +
                kDigest +
                "\",\"directory\":false,\"phase\":\"ready\","
                "\"boot\":\"6f1c2a0e-8d7b-4c55-9a3e-1b2c3d4e5f60\",\"reference\":\"\","
                "\"pid\":4242,\"start\":987654,\"kind\":0}");

  // Extremes of every range and texts that need escaping survive the trip.
  const char* const kPhases[] = {"writing", "ready", "pm_active", "pm_finished", "recovery"};
  for (const char* phase : kPhases) {
    Receipt extreme = written;
    // Contains quotes, a backslash and a two-byte UTF-8 character, so it comes back unchanged only
    // if escaping and parsing mirror each other.
    extreme.identity.path = "/data/local/tmp/a \"quoted\" \\ name \xc3\xa9";
    extreme.identity.sha256.clear();
    extreme.identity.directory = true;
    extreme.identity.bytes = 0;
    // The largest 64-bit value would lose digits if the number passed through a double on its way.
    extreme.identity.device = UINT64_MAX;
    extreme.phase = phase;
    extreme.reference = "ticket \"7\"\n";
    extreme.pid = 2147483647;
    extreme.start = UINT64_MAX;
    extreme.kind = 3;
    EXPECT_TRUE(receiptPhase(phase));
    Receipt read;
    // The local receipt hides the fixture's read method, hence the explicit this.
    ASSERT_TRUE(this->read(receiptJson(extreme), &read)) << phase;
    EXPECT_TRUE(identityMatches(extreme.identity, read.identity, true));
    EXPECT_TRUE(read.identity.directory);
    EXPECT_EQ(read.phase, phase);
    EXPECT_EQ(read.boot, extreme.boot);
    EXPECT_EQ(read.reference, extreme.reference);
    EXPECT_EQ(read.pid, extreme.pid);
    EXPECT_EQ(read.start, extreme.start);
    EXPECT_EQ(read.kind, extreme.kind);
  }
  // Phases must match exactly: a capital, a hyphen in place of the underscore, an empty text and a
  // trailing blank are each refused.
  for (const char* other : {"Ready", "pm-active", "", "ready "}) EXPECT_FALSE(receiptPhase(other));
}

}  // namespace
}  // namespace device_artifact_lifecycle
