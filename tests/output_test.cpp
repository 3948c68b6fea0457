#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/temp_tree.h"

namespace {

using tarnwick_test::CommandResult;
using tarnwick_test::runProgram;
using tarnwick_test::runTool;
using tarnwick_test::runToolInShell;
using tarnwick_test::Scene;
using tarnwick_test::TempTree;

constexpr char kToFullDevice[] = "exec \"$0\" \"$@\" >/dev/full";
constexpr char kOutputLost[] = "write standard output: No space left on device\n";

// Output that cannot be written is a failure of the command, whatever the
// pass did; the pass's own error, when it failed, is the one line shown.
TEST(Output, StandardOutputThatCannotBeWrittenFailsTheCommand) {
  Scene scene;
  const std::string file = scene.file("app.apk", "package bytes");
  const std::string manifest = scene.tree().file(
      "retire.json", tarnwick_test::manifestJson({tarnwick_test::retiredEntry(file, "task 3")}));
  const std::vector<std::string> roots = {"--tmp-root", scene.tmpRoot(), "--receipt-root",
                                          scene.receiptRoot()};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {"inspect", {"inspect", file}, kOutputLost},
      {"scan without a manifest", {"scan"}, kOutputLost},
      {"scan that leaves something unsettled", {"scan", manifest}, kOutputLost},
      {"scan whose pass fails", {"scan", "--tmp-root", "/no"}, "tmp root unavailable\n"},
      {"reconcile of a missing receipt root", {"reconcile"}, kOutputLost},
      // Last: the removal it makes stands although its report is lost.
      {"apply that removes", {"apply", manifest}, kOutputLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (args[0] != "inspect") args.insert(args.begin() + 1, roots.begin(), roots.end());
    const CommandResult result = runToolInShell(kToFullDevice, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(tarnwick_test::exists(file));
}

// A strict UTF-8 decoder must accept all of standard output, and a JSON
// consumer must get every name back byte for byte by the surrogate-escape
// convention (os.fsencode).
constexpr char kRoundTrip[] = R"(
import json, os, sys
text = open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')
value = json.loads(text)
rows = value if isinstance(value, list) else value['items']
for row in rows:
    print(os.fsencode(row['path']).hex())
)";

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// The decoded paths, one hexadecimal line each, from a command's output.
std::string decodedPaths(const TempTree& tree, const CommandResult& result) {
  const std::string saved = tree.file("output.json", result.out);
  const CommandResult decoded =
      runProgram("/usr/bin/python3", {"-X", "utf8", "-c", kRoundTrip, saved});
  EXPECT_EQ(decoded.status, 0) << decoded.err << result.out;
  return decoded.out;
}

TEST(Output, NamesThatAreNotUtf8AreWrittenSoThatTheirBytesComeBack) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"valid two-, three- and four-byte sequences", "caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80"},
      {"a lone continuation byte", "a\x80z"},
      {"bytes that never occur in UTF-8", "\xff\xfe\xc0\xc1\xf5"},
      {"an overlong slash", "\xc0\xaf"},
      {"an overlong three-byte form", "\xe0\x80\xaf"},
      {"an encoded surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"a sequence cut short by a plain byte", "\xe2\x82z"},
      {"a sequence cut short by the end", "end\xe2\x82"},
      {"the escape's own text", "\\udcff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string tmpRoot = tree.directory("tmp");
    const std::string file = tree.file("tmp/" + c.bytes, "x");
    const std::string expected = hex(file) + "\n";

    const CommandResult inspected = runTool({"inspect", file});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(decodedPaths(tree, inspected), expected);

    const CommandResult scanned =
        runTool({"scan", "--tmp-root", tmpRoot, "--receipt-root", tree.at("r")});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(decodedPaths(tree, scanned), expected);
  }
}

// What the escape looks like: each byte that is not part of a valid UTF-8
// sequence becomes \udc and its two lowercase hexadecimal digits.
TEST(Output, TheEscapedFormOfABadByte) {
  TempTree tree;
  const std::string file = tree.file("a\xff\xc3\xa9", "x");
  const CommandResult result = runTool({"inspect", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"path\":\"" + tree.path() + "/a\\udcff\xc3\xa9\""), std::string::npos)
      << result.out;
}

}  // namespace
