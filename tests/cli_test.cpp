#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_tree.h"

namespace {

using tarnwick_test::CommandResult;
using tarnwick_test::runProgram;
using tarnwick_test::runTool;
using tarnwick_test::TempTree;

const std::string kUsage =
    "usage: tarnwick inspect PATH | scan [MANIFEST] | apply MANIFEST | reconcile\n"
    "       [--tmp-root PATH] [--receipt-root PATH] [--protect PATH] [--max-entries N] "
    "[--max-bytes N]\n";

TEST(CommandLine, UsageErrors) {
  TempTree tree;
  const std::string file = tree.file("f", "abc");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"list"},
      {"Inspect", file},
      {"inspect", file, "--max-entries", "4097"},
      {"inspect", file, "--max-entries", "0"},
      {"inspect", file, "--max-entries", "-5"},
      {"inspect", file, "--max-entries", ""},
      {"inspect", file, "--max-entries", "12abc"},
      {"inspect", file, "--max-bytes", "1073741825"},
      {"inspect", file, "--max-bytes"},
      {"inspect", file, "--unknown", "x"},
      {"inspect", file, "--", "x"},
      {"inspect", file, "--Tmp-root", "x"},
      {"--tmp-root", "/x", "scan"},
      {"scan", "a", "b"},
      {"inspect", file, file},
      {"reconcile", "x"},
      {"list", "--max-bytes", "0"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += "[" + arg + "]";
    const CommandResult result = runTool(args);
    EXPECT_EQ(result.status, 64) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, kUsage) << shown;
  }
}

TEST(CommandLine, OptionsAndArgumentsMixAfterTheCommandWord) {
  TempTree tree;
  const std::string file = tree.file("f", std::string(1024, 'q'));
  const std::vector<std::vector<std::string>> accepted = {
      {"inspect", "--max-entries", "4096", file},
      {"inspect", "--max-bytes", "1073741824", file},
      {"inspect", "--max-bytes", "1024", file},
      {"inspect", "", file},
      {"inspect", file, "--tmp-root", "--receipt-root"},
      {"inspect", "--protect", "/x", "--protect", "/x", file, "--max-bytes", "+1024"},
      {"inspect", "--max-bytes", "5", "--max-bytes", "2048", file},
  };
  for (const auto& args : accepted) {
    std::string shown;
    for (const std::string& arg : args) shown += "[" + arg + "]";
    const CommandResult result = runTool(args);
    EXPECT_EQ(result.status, 0) << shown << result.err;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(CommandLine, CommandsNotInThisBuildFailWithOneLine) {
  for (const char* command : {"reconcile", "scan", "apply"}) {
    const CommandResult result = runTool({command});
    EXPECT_EQ(result.status, 1) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_EQ(result.err, std::string(command) + " is not available in this build\n");
  }
}

TEST(Inspect, PrintsAOneEntryManifestMatchingSha256sumAndStat) {
  TempTree tree;
  const std::string file = tree.file("app.apk", "some package bytes\n");
  const CommandResult result = runTool({"inspect", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  // The tools print one value and a newline each.
  const std::string digest = runProgram("sha256sum", {file}).out.substr(0, 64);
  std::string device = runProgram("stat", {"-c", "%d", file}).out;
  std::string inode = runProgram("stat", {"-c", "%i", file}).out;
  device.pop_back();
  inode.pop_back();
  EXPECT_EQ(result.out, "[{\"path\":\"" + file + "\",\"device\":" + device + ",\"inode\":" + inode +
                            ",\"bytes\":19,\"sha256\":\"" + digest +
                            "\",\"directory\":false,\"evidence\":\"\",\"retired\":false}]\n");
}

TEST(Inspect, DirectoryLimitAndFailures) {
  TempTree tree;
  const std::string directory = tree.directory("dir");
  const std::string big = tree.file("big", std::string(2048, 'b'));

  CommandResult result = runTool({"inspect", directory, "--max-bytes", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"bytes\":0,\"sha256\":\"\",\"directory\":true,"), std::string::npos)
      << result.out;

  result = runTool({"inspect", big, "--max-bytes", "2047"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "artifact hash exceeds limit or cannot be read\n");
  EXPECT_EQ(runTool({"inspect", big, "--max-bytes", "2048"}).status, 0);

  result = runTool({"inspect", tree.at("missing")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "artifact unavailable\n");

  result = runTool({"inspect"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "\n");
}

}  // namespace
