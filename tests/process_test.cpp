/*
 * Checks how the boot identity and a process's start time are read from a proc tree. Most tests
 * point Options::procRoot at a temporary tree holding a hand-written file, so that malformed and
 * oversized content can be tried. Two tests use default Options and check the running kernel
 * instead. The two start-time readers are run on the same entries: one gives only success or
 * failure, the other also tells an absent process from an unreadable entry.
 */
#include "lifecycle/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;

// No case expects this value as a start time, so finding it afterwards proves that a failed call
// did not write its output.
constexpr std::uint64_t kUntouched = 99;

TEST(BootId, StripsTrailingLineEndsOnly) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::string uuid = "0b8a4c4e-5b0f-4f0e-9a57-3f1c2f6f1d2a";
  // The size limit applies to the file before stripping: 127 characters and a line feed make 128
  // bytes and are read, while 128 characters and a line feed make 129 and give the empty text, not
  // a shortened one.
  const Case kCases[] = {
      {"uuid and line feed", uuid + "\n", uuid},
      {"carriage return and line feed", uuid + "\r\n", uuid},
      {"several line ends", uuid + "\n\r\n\n", uuid},
      {"no line end", uuid, uuid},
      {"inner line ends stay", "a\nb\r\n", "a\nb"},
      {"leading and inner spaces stay", " a b \n", " a b "},
      {"only line ends", "\r\n\n", ""},
      {"empty", "", ""},
      {"128 bytes", std::string(127, 'x') + "\n", std::string(127, 'x')},
      {"128 bytes without a line end", std::string(128, 'y'), std::string(128, 'y')},
      {"129 bytes", std::string(128, 'x') + "\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.directory("sys");
    tree.directory("sys/kernel");
    tree.directory("sys/kernel/random");
    tree.file("sys/kernel/random/boot_id", c.content);
    Options options;
    options.procRoot = tree.path();
    EXPECT_EQ(bootId(options), c.expected);
  }
}

TEST(BootId, UnreadableFilesGiveTheEmptyText) {
  TempTree tree;
  Options options;
  options.procRoot = tree.path();
  EXPECT_EQ(bootId(options), "");
  tree.directory("sys");
  tree.directory("sys/kernel");
  tree.directory("sys/kernel/random");
  tree.file("real", "abc\n");
  // The link points to a readable file with good content, so the empty result can only come from
  // refusing the link.
  tree.symlink(tree.at("real"), "sys/kernel/random/boot_id");
  EXPECT_EQ(bootId(options), "");
}

TEST(BootId, ReadsTheKernelsIdentity) {
  const std::string id = bootId(Options{});
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, and a line feed left in place
  // would make it 37.
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id, bootId(Options{}));
}

// A stat line whose command name is comm and whose words after it are words.
std::string statLine(const std::string& comm, const std::string& words) {
  return "42 (" + comm + ") " + words;
}

// The words after the command name up to and including field 22.
std::string fields(const std::string& start) {
  // The state letter is field 3, after the process number and the command name. The 19 words
  // before start are therefore fields 3 to 21, and start is field 22.
  return "S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " + start;
}

TEST(ProcessStart, ParsesFieldTwentyTwo) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::uint64_t start;
  };
  const std::string rest = " 12345678 900 18446744073709551615\n";
  // A command name may itself hold spaces and parentheses, so the fields are counted from the last
  // closing parenthesis on the line. That is why "a) (b c) d" parses, and why a stray "(y)" after
  // the fields makes the line unreadable. For the number, 18446744073709551615 is the largest
  // 64-bit value and is accepted, and one more overflows and is refused. A file of 8192 bytes is
  // still read, one of 8193 is not, though its field 22 is intact.
  const Case kCases[] = {
      {"plain", statLine("cat", fields("4567") + rest), true, 4567},
      {"exactly twenty words", statLine("cat", fields("4567")), true, 4567},
      {"name with parentheses and spaces", statLine("a) (b c) d", fields("88") + rest), true, 88},
      {"name of only a parenthesis", statLine(")", fields("89") + "\n"), true, 89},
      {"tabs and several spaces",
       "42 (x) S\t1  42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0\t77\n", true, 77},
      {"largest value", statLine("x", fields("18446744073709551615")), true,
       18446744073709551615ull},
      {"nothing after the parenthesis", "42 (x)", false, 0},
      {"one character after the parenthesis", "42 (x) ", false, 0},
      {"no closing parenthesis", "42 (x S 1 2 3", false, 0},
      {"nineteen words", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0\n"),
       false, 0},
      {"last parenthesis hides the fields", statLine("x", fields("5") + " (y)\n"), false, 0},
      {"zero", statLine("x", fields("0") + rest), false, 0},
      {"letter after the digits", statLine("x", fields("123a") + rest), false, 0},
      {"beyond 64 bits", statLine("x", fields("18446744073709551616") + rest), false, 0},
      {"not a number", statLine("x", fields("-") + rest), false, 0},
      {"empty file", "", false, 0},
      {"8192 bytes", statLine("x", fields("31") + " " + std::string(8192, '1')).substr(0, 8192),
       true, 31},
      {"8193 bytes", statLine("x", fields("31") + " " + std::string(8192, '1')).substr(0, 8193),
       false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.directory("42");
    tree.file("42/stat", c.line);
    Options options;
    options.procRoot = tree.path();
    std::uint64_t start = kUntouched;
    EXPECT_EQ(processStart(options, 42, &start), c.ok);
    // On failure the output must still hold the sentinel, so a caller never sees a half-parsed
    // value.
    EXPECT_EQ(start, c.ok ? c.start : kUntouched);
    // An entry that is there but not understood is never taken for a missing one.
    EXPECT_EQ(readProcessStart(options, 42, &start),
              c.ok ? StartReading::kRead : StartReading::kUnreadable);
  }
}

TEST(ProcessStart, MissingProcessesAreNotRunning) {
  TempTree tree;
  Options options;
  options.procRoot = tree.path();
  std::uint64_t start = kUntouched;
  EXPECT_FALSE(processStart(options, 42, &start));
  EXPECT_FALSE(processStart(options, -1, &start));
  EXPECT_EQ(start, kUntouched);
  // The tree has no directory "42" at all, which is reported as absent. The malformed entries in
  // the test above are reported as unreadable instead.
  EXPECT_EQ(readProcessStart(options, 42, &start), StartReading::kAbsent);
}

TEST(ProcessStart, ReadsTheKernelsStartTime) {
  std::uint64_t start = 0;
  ASSERT_TRUE(processStart(Options{}, ::getpid(), &start));
  EXPECT_GT(start, 0u);
  // The start time is fixed for the life of a process, so two reads must agree. This is what lets
  // it tell a process from a later one that reuses its number.
  std::uint64_t again = 0;
  ASSERT_TRUE(processStart(Options{}, ::getpid(), &again));
  EXPECT_EQ(again, start);
}

}  // namespace
}  // namespace device_artifact_lifecycle
