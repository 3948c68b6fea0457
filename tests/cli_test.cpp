/*
 * Runs the built tool as a separate process and pins what a caller sees: exit status, standard
 * output and standard error, compared mostly as whole strings. The early tests cover the command
 * line and inspect on a bare temp tree. The later ones build a tmp root and a receipt root, run
 * scan, apply or reconcile over them, then parse or compare the JSON report and check which files
 * are left. Where a live process or a held lock matters, a helper process must report that it is
 * ready before the tool starts, or the outcome would depend on timing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/conventions.h"
#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/historical_scene.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/report_reader.h"
#include "tests/support/temp_tree.h"

namespace {

using tarnwick_test::CommandResult;
using tarnwick_test::runProgram;
using tarnwick_test::runTool;
using tarnwick_test::runToolAt;
using tarnwick_test::TempTree;
using tarnwick_test::toolBinary;
using tarnwick_test::toolRunner;

// The usage text byte for byte: three lines, the middle one split over two literals that the
// compiler joins. It is compared whole against standard error and also as the prefix of the help
// text, so a change to the tool's usage text has to be made here too.
const std::string kUsage =
    "usage: tarnwick inspect PATH | scan [MANIFEST] | apply MANIFEST | reconcile\n"
    "       [--tmp-root PATH] [--receipt-root PATH] [--protect PATH] [--max-entries N] "
    "[--max-bytes N]\n"
    "       [--kernel-proof]\n";

// Each row breaks one rule of the command line and must end the same way: status 64, nothing on
// standard output, the usage text alone on standard error. The numeric rows sit just outside the
// bounds: 4097 entries and 1073741825 bytes fail here, while 4096 and 1073741824 pass in
// OptionsAndArgumentsMixAfterTheCommandWord. Option and command names are case-sensitive, and an
// option placed before the command word is refused.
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
      // A protected path takes the clean form that every path takes.
      {"scan", "--protect", "keep"},
      {"scan", "--protect", "/x/keep/"},
      {"scan", "--protect", "/x//keep"},
      {"scan", "--protect", "/x/./keep"},
      {"scan", "--protect", "/x/../keep"},
      {"scan", "--protect", "/"},
      {"scan", "--protect", ""},
      {"inspect", file, "--protect", "/x/keep/"},
      // Help and version only alone.
      {"--help", "scan"},
      {"scan", "--help"},
      {"--version", "x"},
      {"-help"},
      {"help"},
      // --kernel-proof takes no value: what follows it is read on its own.
      {"scan", "--kernel-proof", "a", "b"},
      {"scan", "--kernel-proof", "--max-bytes"},
      {"reconcile", "--kernel-proof", "x"},
      {"scan", "--Kernel-proof"},
      {"scan", "--kernel-proof=yes"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // Brackets around each argument keep an empty one visible in a failure message: inspect with
    // an empty limit shows as [--max-entries][].
    for (const std::string& arg : args) shown += "[" + arg + "]";
    const CommandResult result = runTool(args);
    EXPECT_EQ(result.status, 64) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, kUsage) << shown;
  }
}

// --help and -h print the usage and a line per command and option on
// standard output; --version the program and the build's version.
TEST(CommandLine, HelpAndVersion) {
  const CommandResult help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with start position 0 can match only at the very beginning, so this asks whether the
  // help starts with the usage text without searching the rest.
  EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
  for (const char* line :
       {"\n  inspect PATH ", "\n  scan [MANIFEST] ", "\n  apply MANIFEST ", "\n  reconcile ",
        "\n  --tmp-root PATH ", "\n  --receipt-root PATH ", "\n  --protect PATH ",
        "\n  --max-entries N ", "\n  --max-bytes N ", "\n  --help, -h ", "\n  --version "}) {
    // The newline and two spaces in each pattern tie it to the start of a line, so the same word
    // inside the usage text does not count. The trailing space demands that something follows the
    // name on that line.
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(runTool({"-h"}).out, help.out);
  const CommandResult version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // The expected version comes from the linked frontend library, so a version bump needs no edit
  // here.
  EXPECT_EQ(version.out, std::string("tarnwick ") + tarnwick_frontend::version() + "\n");
  EXPECT_EQ(version.err, "");
}

// The counterpart of UsageErrors: unusual but valid lines that must succeed with a silent standard
// error. The file has 1024 bytes, so a limit of 1024 also shows that the bound is inclusive.
TEST(CommandLine, OptionsAndArgumentsMixAfterTheCommandWord) {
  TempTree tree;
  const std::string file = tree.file("f", std::string(1024, 'q'));
  // Several rows pin how words are read. An option takes the next word as its value even if that
  // word looks like an option, so "--tmp-root --kernel-proof" sets a root. A repeated limit takes
  // the last value: 5 would refuse the 1024-byte file, 2048 lets it through. An empty argument
  // does not count as the path, since two real paths are refused in UsageErrors. A leading plus
  // sign is accepted.
  const std::vector<std::vector<std::string>> accepted = {
      {"inspect", "--max-entries", "4096", file},
      {"inspect", "--max-bytes", "1073741824", file},
      {"inspect", "--max-bytes", "1024", file},
      {"inspect", "", file},
      {"inspect", file, "--tmp-root", "--receipt-root"},
      {"inspect", "--protect", "/x", "--protect", "/x", file, "--max-bytes", "+1024"},
      {"inspect", "--max-bytes", "5", "--max-bytes", "2048", file},
      {"inspect", "--kernel-proof", file, "--kernel-proof"},
      {"inspect", "--tmp-root", "--kernel-proof", file},
  };
  for (const auto& args : accepted) {
    std::string shown;
    for (const std::string& arg : args) shown += "[" + arg + "]";
    const CommandResult result = runTool(args);
    EXPECT_EQ(result.status, 0) << shown << result.err;
    EXPECT_EQ(result.err, "") << shown;
  }
}

// Checks inspect against independent tools, so an error shared by the tool and the test helpers
// would still show.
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
  // Without dropping the newline, the numbers would break the one-line JSON expected below.
  device.pop_back();
  inode.pop_back();
  // The whole line is compared, which fixes the order of the members as well as their values. The
  // content is 19 bytes with its final newline. The path is pasted in unescaped, so the temp path
  // must hold no character that JSON escapes.
  EXPECT_EQ(result.out, "[{\"path\":\"" + file + "\",\"device\":" + device + ",\"inode\":" + inode +
                            ",\"bytes\":19,\"sha256\":\"" + digest +
                            "\",\"directory\":false,\"evidence\":\"\",\"retired\":false}]\n");
}

TEST(Inspect, DirectoryLimitAndFailures) {
  TempTree tree;
  const std::string directory = tree.directory("dir");
  const std::string big = tree.file("big", std::string(2048, 'b'));

  // A directory is not hashed: it reports 0 bytes and an empty digest, so even a limit of one byte
  // does not refuse it.
  CommandResult result = runTool({"inspect", directory, "--max-bytes", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"bytes\":0,\"sha256\":\"\",\"directory\":true,"), std::string::npos)
      << result.out;

  // The limit is inclusive: the 2048-byte file fails at 2047 and passes at 2048. A refusal prints
  // no partial manifest.
  result = runTool({"inspect", big, "--max-bytes", "2047"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "artifact hash exceeds limit or cannot be read\n");
  EXPECT_EQ(runTool({"inspect", big, "--max-bytes", "2048"}).status, 0);

  result = runTool({"inspect", tree.at("missing")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "artifact unavailable\n");

  // A missing path is not a usage error here. The run fails with status 1, and its error line is
  // empty, which leaves just the newline.
  result = runTool({"inspect"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "\n");
}

}  // namespace

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::ManifestEntry;
using device_artifact_lifecycle::Report;
using tarnwick_test::readReport;
using tarnwick_test::Scene;

// One row of the status table: how to build the scene, how to run the pass and what must come out.
struct StatusCase {
  const char* name;
  const char* command;
  // Builds the tmp tree; returns the manifest, or nothing to run without one.
  std::function<std::optional<std::vector<ManifestEntry>>(Scene&)> build;
  // Handed on with the command; one row uses it to name a tmp root that does not exist.
  std::vector<std::string> options;
  int status;
  const char* err;
  // Expected complete flag of the report, kept apart from the status because an incomplete scan
  // still exits 0.
  bool complete;
};

// An absent manifest is not the same as an empty one: nullopt makes the test call the scene's run
// without a manifest argument.
std::optional<std::vector<ManifestEntry>> noManifest(Scene&) {
  return std::nullopt;
}

// The file is in the tmp root and no manifest names it, so the pass cannot settle it.
std::optional<std::vector<ManifestEntry>> looseFile(Scene& scene) {
  scene.file("loose", "nobody claims it");
  return std::nullopt;
}

// The file is written before the entry is made from its path, so the entry describes a file that
// exists.
ManifestEntry retiredFile(Scene& scene, const std::string& name) {
  return tarnwick_test::retiredEntry(scene.file(name, "package bytes"), "task 3 done");
}

// The status follows the pass's result and, for apply only, the report's
// complete flag; the report is printed whether the pass succeeded or not,
// and a failed pass (status 1) is never complete.
TEST(CleanupCommands, ExitStatusesOfScanAndApply) {
  // The second and fifth rows show the difference between the commands: both leave something
  // unsettled, yet scan exits 0 and apply exits 2. The third shows that a verified retired file
  // keeps a scan incomplete, because scan does not delete.
  const StatusCase cases[] = {
      {"scan of an empty tmp root", "scan", noManifest, {}, 0, "", true},
      {"scan that leaves something unsettled", "scan", looseFile, {}, 0, "", false},
      {"scan of a verified retired file",
       "scan",
       [](Scene& s) { return std::optional(std::vector{retiredFile(s, "a.apk")}); },
       {},
       0,
       "",
       false},
      {"apply that settles everything",
       "apply",
       [](Scene& s) { return std::optional(std::vector{retiredFile(s, "a.apk")}); },
       {},
       0,
       "",
       true},
      {"apply that leaves something unsettled",
       "apply",
       [](Scene& s) {
         ManifestEntry entry = retiredFile(s, "a.apk");
         // The entry still describes the file correctly, so the missing retirement is the only
         // thing that keeps apply from settling it.
         entry.retired = false;
         return std::optional(std::vector{entry});
       },
       {},
       2,
       "",
       false},
      {"scan whose pass fails",
       "scan",
       looseFile,
       {"--tmp-root", "/no"},
       1,
       "tmp root unavailable\n",
       false},
      {"apply of a manifest that names a path twice",
       "apply",
       [](Scene& s) {
         const ManifestEntry entry = retiredFile(s, "a.apk");
         // The same valid entry twice: the repeated path fails the pass as a whole instead of one
         // row being dropped.
         return std::optional(std::vector{entry, entry});
       },
       {},
       1,
       "duplicate manifest path\n",
       false},
      {"apply whose pass fails",
       "apply",
       [](Scene& s) {
         // With a.apk this makes two files in the tmp root, one more than the limit of 1 set by
         // the row's options.
         s.file("b", "");
         return std::optional(std::vector{retiredFile(s, "a.apk")});
       },
       {"--max-entries", "1"},
       1,
       "tmp inventory entry limit\n",
       false},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Must run before the tool starts, as it creates the files that the entries describe.
    const auto manifest = c.build(scene);
    const CommandResult result = manifest ? scene.run(c.command, *manifest, c.options)
                                          : scene.runWithoutManifest(c.command, c.options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    Report report;
    // Parsed for failed passes as well: status 1 must still leave a readable report on standard
    // output.
    ASSERT_TRUE(readReport(result.out, &report)) << result.out;
    EXPECT_EQ(report.complete, c.complete);
  }
}

// A protected path in any other than its clean form would match nothing and
// protect nothing: refused before anything is read or changed. In clean
// form it protects the artifact and what it holds.
TEST(CleanupCommands, ProtectedPathsAreCheckedBeforeAnythingIsTouched) {
  Scene scene;
  scene.directory("keep");
  const std::string kept = scene.file("keep/app.apk", "package bytes");
  // Both the file and the directory around it are listed as retired, so only the protection can
  // keep them.
  const std::vector<ManifestEntry> entries = {
      tarnwick_test::retiredEntry(kept, "task 3 done"),
      tarnwick_test::retiredEntry(scene.at("keep"), "task 3 done")};
  // Trailing slashes, a dot component and a relative path. One scene serves all four forms and the
  // final run, because a refused run must leave it unchanged.
  for (const std::string& form :
       {scene.at("keep/"), scene.at("keep//"), scene.at("./keep"), std::string("keep")}) {
    SCOPED_TRACE(form);
    const CommandResult result = scene.run("apply", entries, {"--protect", form});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
    EXPECT_TRUE(tarnwick_test::exists(kept));
    // The receipt root does not exist yet, so its absence shows that the refusal came before the
    // pass set anything up.
    EXPECT_FALSE(tarnwick_test::exists(scene.receiptRoot()));
  }
  const CommandResult result = scene.run("apply", entries, {"--protect", scene.at("keep")});
  EXPECT_EQ(result.status, 0) << result.err;
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  // Only the directory is named by --protect, yet both rows count: the file is protected through
  // the directory that holds it.
  EXPECT_EQ(report.activeRequired, 2u);
  EXPECT_TRUE(tarnwick_test::exists(kept));
}

// A manifest that cannot be read is a usage error: one line, no report.
TEST(CleanupCommands, ManifestStepFailures) {
  Scene scene;
  const std::string file = scene.file("a.apk", "package bytes");
  // A valid manifest that retires an existing file. When it is refused through the link, the cause
  // is the link and not the content.
  const std::string good =
      scene.tree().file("good.json", tarnwick_test::manifestJson({retiredFile(scene, "a.apk")}));
  const std::string link = scene.tree().symlink(good, "link.json");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // An empty manifest argument to apply counts as none given. These rows share status 64 with bad
  // command lines but print one specific line instead of the usage text.
  const Case cases[] = {
      {{"apply"}, "apply requires an exact manifest\n"},
      {{"apply", ""}, "apply requires an exact manifest\n"},
      {{"apply", link}, "unsafe or unreadable manifest\n"},
      {{"scan", link}, "unsafe or unreadable manifest\n"},
      {{"scan", "relative.json"}, "unsafe or unreadable manifest\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The roots point into the scene, so a run that wrongly got past its manifest would work there
    // and not on the tool's default roots.
    args.insert(args.end(), {"--tmp-root", scene.tmpRoot(), "--receipt-root", scene.receiptRoot()});
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    const CommandResult result = runTool(args);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // Checked once after the whole table: had an apply followed the link, the retired file would be
  // gone.
  EXPECT_TRUE(tarnwick_test::exists(file));
}

// What inspect prints is a manifest: marked retired with evidence, it is
// accepted by scan and apply and acted on.
TEST(CleanupCommands, InspectOutputIsAManifestThatApplyActsOn) {
  Scene scene;
  const std::string file = scene.file("app.apk", "package bytes\n");
  const CommandResult inspected = runTool({"inspect", file});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  std::string manifest = inspected.out;
  const std::size_t evidence = manifest.find("\"evidence\":\"\"");
  const std::size_t retired = manifest.find("\"retired\":false");
  ASSERT_NE(evidence, std::string::npos);
  ASSERT_NE(retired, std::string::npos);
  // The later member is replaced first. In inspect's output "retired" comes after "evidence", and
  // both replacements change the length, so the other order would make the offset in retired
  // stale.
  manifest.replace(retired, std::strlen("\"retired\":false"), "\"retired\":true");
  manifest.replace(evidence, std::strlen("\"evidence\":\"\""),
                   "\"evidence\":\"installed and verified by task 12\"");
  const std::string path = scene.tree().file("inspected.json", manifest);
  const std::vector<std::string> roots = {"--tmp-root", scene.tmpRoot(), "--receipt-root",
                                          scene.receiptRoot()};

  // Unchanged, the output names the file but does not retire it.
  const std::string unchanged = scene.tree().file("unchanged.json", inspected.out);
  std::vector<std::string> args = {"apply", unchanged};
  args.insert(args.end(), roots.begin(), roots.end());
  CommandResult result = runTool(args);
  // The identity matches but retirement is not claimed, so apply leaves the file and reports the
  // pass as incomplete. The runs below need the file still in place.
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.out.find("\"reason\":\"artifact retirement is not established\""),
            std::string::npos)
      << result.out;

  // The edited manifest goes through scan first, since the apply that follows deletes the file.
  args = {"scan", path};
  args.insert(args.end(), roots.begin(), roots.end());
  result = runTool(args);
  EXPECT_EQ(result.status, 0);
  // Cuts out the members from path to directory: it skips the two characters "[{" and stops before
  // the comma ahead of "evidence". The offset found counts from the start of the string, hence the
  // 2 taken off to get a length.
  const std::string identity = inspected.out.substr(2, inspected.out.find(",\"evidence\"") - 2);
  // The identity members appear in the report exactly as inspect wrote them. "package bytes" and
  // its newline make the 14 bytes, counted as pending because scan only verifies.
  EXPECT_EQ(result.out,
            "{\"complete\":false,\"deleted\":0,\"deleted_bytes\":0,\"active_required\":0,"
            "\"active_bytes\":0,\"recovery_pending\":1,\"recovery_bytes\":14,\"unknown\":0,"
            "\"unknown_bytes\":0,\"items\":[{" +
                identity +
                ",\"disposition\":\"recovery-pending\",\"reason\":\"verified retired "
                "artifact; deletion not requested\"}]}\n");
  EXPECT_TRUE(tarnwick_test::exists(file));

  args = {"apply", path};
  args.insert(args.end(), roots.begin(), roots.end());
  result = runTool(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The same 14 bytes have moved from pending to deleted, and the reason given is now the evidence
  // text from the manifest.
  EXPECT_EQ(result.out,
            "{\"complete\":true,\"deleted\":1,\"deleted_bytes\":14,\"active_required\":0,"
            "\"active_bytes\":0,\"recovery_pending\":0,\"recovery_bytes\":0,\"unknown\":0,"
            "\"unknown_bytes\":0,\"items\":[{" +
                identity +
                ",\"disposition\":\"deleted\",\"reason\":\"installed and verified by task "
                "12\"}]}\n");
  EXPECT_FALSE(tarnwick_test::exists(file));
}

// The report of a reconcile with no rows, complete or not.
std::string emptyReport(bool complete) {
  // The leading std::string makes the chain a string concatenation; two bare literals cannot be
  // added.
  return std::string("{\"complete\":") + (complete ? "true" : "false") +
         ",\"deleted\":0,\"deleted_bytes\":0,\"active_required\":0,\"active_bytes\":0,"
         "\"recovery_pending\":0,\"recovery_bytes\":0,\"unknown\":0,\"unknown_bytes\":0,"
         "\"items\":[]}\n";
}

// A tmp root and a receipt root side by side, and the reconcile command
// line for them.
struct ReceiptScene {
  ReceiptScene() : tmpRoot(tree.directory("tmp")), receiptRoot(tree.directory("receipts")) {}

  CommandResult reconcile(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"reconcile", "--tmp-root", tmpRoot, "--receipt-root",
                                     receiptRoot};
    // The case's options go after the two roots, so they add to the command line without
    // disturbing it.
    args.insert(args.end(), options.begin(), options.end());
    return runTool(args);
  }

  // Declared first on purpose: members are initialised in declaration order, and both roots are
  // created through this tree.
  TempTree tree;
  std::string tmpRoot;
  std::string receiptRoot;
};

// Standard output always carries the report and one newline; standard error
// carries the pass's error text only when it failed; the status is 1 for a
// failed pass, 2 for a report left incomplete and 0 otherwise.
TEST(CleanupCommands, ExitStatusesOfReconcile) {
  struct Case {
    const char* name;
    // May use ASSERT, which returns from the lambda only; the loop below has to check for a fatal
    // failure itself.
    std::function<void(ReceiptScene&)> build;
    std::vector<std::string> options;
    int status;
    const char* err;
    // A function and not a string, because the expected text can hold paths and identities that
    // exist only after build has run on the scene.
    std::function<std::string(const ReceiptScene&)> out;
  };
  // Makes an out function for reports without rows, ignoring the scene it is handed.
  const auto empty = [](bool complete) {
    return [complete](const ReceiptScene&) { return emptyReport(complete); };
  };
  const std::string boot = tarnwick_test::currentBoot();
  // Shared by two lambdas of one row: build fills it by reference, and out reads it after the run,
  // when the artifact itself is gone.
  Identity orphaned;
  const Case cases[] = {
      {"missing receipt root",
       [](ReceiptScene& s) { ASSERT_EQ(::rmdir(s.receiptRoot.c_str()), 0); },
       {},
       0,
       "",
       empty(true)},
      {"empty receipt root", [](ReceiptScene&) {}, {}, 0, "", empty(true)},
      {"an orphaned artifact reclaimed",
       [&](ReceiptScene& s) {
         // 13 bytes, which is the deleted_bytes expected below and well within the 1024 given to
         // inspectIdentity.
         const std::string artifact = s.tree.file("tmp/app.apk", "package bytes");
         ASSERT_TRUE(
             device_artifact_lifecycle::inspectIdentity(artifact, &orphaned, 1024, nullptr));
         tarnwick_test::Owner owner;
         owner.boot = boot;  // this boot, but its owner process is gone
         tarnwick_test::writeRecord(s.receiptRoot, "lease-abc123.json",
                                    tarnwick_test::receiptRecord(orphaned, owner));
       },
       {},
       0,
       "",
       [&](const ReceiptScene&) {
         return "{\"complete\":true,\"deleted\":1,\"deleted_bytes\":13,\"active_required\":0,"
                "\"active_bytes\":0,\"recovery_pending\":0,\"recovery_bytes\":0,\"unknown\":0,"
                "\"unknown_bytes\":0,\"items\":[{" +
                tarnwick_test::identityMembers(orphaned) +
                ",\"disposition\":\"deleted\",\"reason\":\"orphan operation reconciled\"}]}\n";
       }},
      {"one unrecognized entry",
       [](ReceiptScene& s) { tarnwick_test::writeRecord(s.receiptRoot, "notes.txt", ""); },
       {},
       2,
       "",
       [](const ReceiptScene& s) {
         // The entry is reported by path alone, with zeros and an empty digest in place of an
         // identity. One such entry is enough to leave the pass incomplete.
         return "{\"complete\":false,\"deleted\":0,\"deleted_bytes\":0,\"active_required\":0,"
                "\"active_bytes\":0,\"recovery_pending\":0,\"recovery_bytes\":0,\"unknown\":1,"
                "\"unknown_bytes\":0,\"items\":[{\"path\":\"" +
                s.receiptRoot +
                "/notes.txt\",\"device\":0,\"inode\":0,\"bytes\":0,\"sha256\":\"\","
                "\"directory\":false,\"disposition\":\"unknown\",\"reason\":"
                "\"unrecognized private receipt entry\"}]}\n";
       }},
      {"more entries than --max-entries",
       [](ReceiptScene& s) {
         // Two entries against a limit of 1. The pass fails outright, and the report has no rows,
         // not even for the entry that would have fitted.
         tarnwick_test::writeRecord(s.receiptRoot, "create-Ab12Cd", "");
         tarnwick_test::writeRecord(s.receiptRoot, "write-Ab12Cd", "");
       },
       {"--max-entries", "1"},
       1,
       "receipt inventory limit\n",
       empty(false)},
      {"receipt root open to others",
       [](ReceiptScene& s) { ASSERT_EQ(::chmod(s.receiptRoot.c_str(), 0755), 0); },
       {},
       1,
       "receipt root unavailable\n",
       empty(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptScene scene;
    c.build(scene);
    // A scene that was only half built would give misleading results, so this ends the whole test,
    // not just the row.
    if (::testing::Test::HasFatalFailure()) return;
    const CommandResult result = scene.reconcile(c.options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    // out is called after the run on the scene that was used, so its paths match those in the
    // report.
    EXPECT_EQ(result.out, c.out(scene));
    // Once a pass has settled what it can, the next deletes nothing.
    const CommandResult again = scene.reconcile(c.options);
    // The second status must equal the first: an unrecognized entry, a limit or a bad mode is not
    // cured by running again.
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.out.find("\"disposition\":\"deleted\""), std::string::npos) << again.out;
  }
}

TEST(CleanupCommands, ReconcileFailsAtOnceWhileAnotherRunHoldsTheLock) {
  // The lock is taken by another process before reconcile starts. The pass must then fail without
  // waiting, with an empty incomplete report and the artifact untouched.
  ReceiptScene scene;
  const std::string artifact = scene.tree.file("tmp/app.apk", "package bytes");
  Identity identity;
  ASSERT_TRUE(device_artifact_lifecycle::inspectIdentity(artifact, &identity, 1024, nullptr));
  // A receipt for the artifact is in place, so its survival at the end says something about the
  // lock.
  tarnwick_test::writeRecord(scene.receiptRoot, "lease-abc123.json",
                             tarnwick_test::receiptRecord(identity, tarnwick_test::Owner{}));
  const std::string lockPath = scene.receiptRoot + "/.reclaim.lock";
  tarnwick_test::HelperProcess holder([lockPath] {
    // O_CREAT because no pass has run here yet that could have made the lock file. The descriptor
    // is left open on purpose: closing it would drop the flock.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The helper reports success only if it really got the lock; LOCK_NB turns a conflict into a
    // failure instead of a hang.
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(holder.ready());
  const CommandResult result = scene.reconcile();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, emptyReport(false));
  // The tail is the system's text for EAGAIN, which a non-blocking flock gives when the lock is
  // held elsewhere.
  EXPECT_EQ(result.err, "lock workspace root: Resource temporarily unavailable\n");
  EXPECT_TRUE(tarnwick_test::exists(artifact));
}

}  // namespace

namespace {

// A live process that refers to a retired artifact keeps it: apply reports
// it active-required and leaves it, which settles it (status 0). Once that
// process has ended, the next apply removes it.
TEST(CleanupCommands, ALiveHolderKeepsAnArtifactUntilItEnds) {
  struct Case {
    const char* name;
    bool directory;
    // Runs in the helper process and returns whether the reference was set up. The descriptor or
    // working directory then stays in effect for as long as that process lives.
    std::function<bool(const std::string&)> hold;
    const char* reason;
  };
  // Two kinds of reference, each with its own reason text. The second needs a directory as the
  // artifact, since a process cannot have a file as its working directory.
  const Case cases[] = {
      {"open descriptor", false,
       [](const std::string& path) { return ::open(path.c_str(), O_RDONLY) >= 0; },
       "live process file descriptor"},
      {"working directory", true,
       [](const std::string& path) { return ::chdir(path.c_str()) == 0; },
       "live process executable or cwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string artifact =
        c.directory ? scene.directory("session") : scene.file("app.apk", "package bytes");
    // Both runs use this same manifest, so the only difference between them is whether the holder
    // is alive.
    const std::vector manifest = {tarnwick_test::retiredEntry(artifact, "session finished")};
    // Declared outside the block so that the first result can be checked after the holder has
    // gone.
    CommandResult result;
    {
      // The inner block sets the holder's lifetime: it covers the first apply and ends before the
      // second.
      const tarnwick_test::HelperProcess holder([&] { return c.hold(artifact); });
      ASSERT_TRUE(holder.ready());
      result = scene.run("apply", manifest);
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Report report;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out;
    // An ASSERT, because the lines below index the first item.
    ASSERT_EQ(report.items.size(), 1u) << result.out;
    EXPECT_EQ(report.items[0].disposition, "active-required");
    EXPECT_EQ(report.items[0].reason, c.reason);
    EXPECT_TRUE(tarnwick_test::exists(artifact));

    result = scene.run("apply", manifest);
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(readReport(result.out, &report)) << result.out;
    EXPECT_EQ(report.deleted, 1u) << result.out;
    EXPECT_FALSE(tarnwick_test::exists(artifact));
  }
}

// On a device the tool itself is usually pushed into the tmp root that it
// cleans. A manifest that retires the running tool's own file leaves it: the
// tool is a live process that uses it. Natively its "exe" link names the
// file. An emulated tool's "exe" link names the emulator instead, which maps
// the tool's file into memory, so there the mapping is what gives it away.
TEST(CleanupCommands, TheRunningToolKeepsItsOwnFile) {
  Scene scene;
  const std::string copy = scene.file("tarnwick", tarnwick_test::readFile(toolBinary()));
  // The copy needs execute permission to be started, and only its owner needs it.
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  const std::vector manifest = {tarnwick_test::retiredEntry(copy, "pushed by session 4")};
  // Written through the tree and not through scene.file, so that the manifest does not become a
  // second entry in the report.
  const std::string manifestPath =
      scene.tree().file("manifest.json", tarnwick_test::manifestJson(manifest));
  // Starts the copy instead of the built tool; otherwise no live process would be using the file
  // that the manifest retires.
  const CommandResult result =
      runToolAt(copy, {"apply", manifestPath, "--tmp-root", scene.tmpRoot(), "--receipt-root",
                       scene.receiptRoot()});
  EXPECT_EQ(result.status, 0) << result.err;
  Report report;
  ASSERT_TRUE(readReport(result.out, &report)) << result.out;
  ASSERT_EQ(report.items.size(), 1u) << result.out;
  EXPECT_EQ(report.items[0].disposition, "active-required");
  // An empty runner means that the tool runs natively.
  const char* const expected =
      toolRunner().empty() ? "live process executable or cwd" : "live process file mapping";
  EXPECT_EQ(report.items[0].reason, expected);
  EXPECT_TRUE(tarnwick_test::exists(copy));
}

}  // namespace
