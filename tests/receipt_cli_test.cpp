/*
 * Runs the receipt tool as a separate program and checks its answers, exit codes, records and
 * effect on artifacts. A typical test starts a helper process as the owner, creates or records an
 * artifact, ends the owner and then runs a reconcile pass to see whether the file is kept, held
 * for recovery or deleted. The lease printed by one command is the argument of the next. Expected
 * output is built from the file as it stands on disk, so answers are compared whole. Other tests
 * cover bad input, lock waiting and output that cannot be written.
 */
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/json.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/process.h"
#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/identities.h"
#include "tests/support/receipt_scene.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tmpfs.h"

namespace {

using device_artifact_lifecycle::Identity;
using device_artifact_lifecycle::Report;
using tarnwick_test::CommandResult;
using tarnwick_test::currentBoot;
using tarnwick_test::exists;
using tarnwick_test::HelperProcess;
using tarnwick_test::identityMembers;
using tarnwick_test::inspectedIdentity;
using tarnwick_test::kNoSuchPid;
using tarnwick_test::Owner;
using tarnwick_test::readFile;
using tarnwick_test::receiptRecord;
using tarnwick_test::ReceiptScene;
using tarnwick_test::ReconcileRun;
using tarnwick_test::rootEntries;
using tarnwick_test::runReceiptTool;
using tarnwick_test::Tmpfs;
using tarnwick_test::writeRecord;

// Compared byte for byte with the tool's standard error, so a change to the tool's usage text has
// to be made here as well.
const std::string kUsage =
    "usage: tarnwick-receipt create PATH --owner PID [--mode OCTAL] [--reference TEXT] "
    "[--receipt-root PATH] [--tmp-root PATH]\n"
    "       tarnwick-receipt record PATH --owner PID [--phase PHASE] [--reference TEXT] "
    "[--receipt-root PATH] [--tmp-root PATH]\n"
    "       tarnwick-receipt phase LEASE PHASE [--receipt-root PATH] [--tmp-root PATH]\n"
    "       tarnwick-receipt drop LEASE [--receipt-root PATH]\n"
    "Every command also takes [--lock-wait SECONDS]: while a cleanup holds the receipt root's\n"
    "lock, wait up to that long for it (default 60, 1 to 3600) instead of failing at once.\n"
    "create reads the artifact's content from standard input. PHASE is writing, ready,\n"
    "pm_active, pm_finished or recovery.\n";

// These reasons are matched exactly against the reports of the reconcile pass.
constexpr char kLiveOwner[] = "matching live operation owner";
constexpr char kReconciled[] = "orphan operation reconciled";
constexpr char kReference[] = "explicit recovery reference";
constexpr char kPackageManager[] =
    "interrupted PackageManager input needs reboot or operation reconciliation";

using Rows = std::vector<std::vector<std::string>>;

// Reduces a report to path, disposition and reason. Sorting makes the comparison independent of
// the order in which the pass visited its records.
Rows rows(const Report& report) {
  Rows out;
  for (const auto& item : report.items) {
    out.push_back({item.identity.path, item.disposition, item.reason});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A process that waits to be ended: the operation owner of a test.
std::unique_ptr<HelperProcess> startOwner() {
  // The callback's true result is what ready() reports once the helper is up. Destroying or
  // resetting the returned pointer ends the process, and the tests use that as the death of the
  // owner.
  auto owner = std::make_unique<HelperProcess>([] { return true; });
  EXPECT_TRUE(owner->ready());
  return owner;
}

std::uint64_t startOf(pid_t pid) {
  // Zero remains if the process cannot be read; the expectation has then already failed, and the
  // caller carries on with a value that matches no real start.
  std::uint64_t start = 0;
  EXPECT_TRUE(device_artifact_lifecycle::processStart({}, pid, &start));
  return start;
}

// The "lease" member of a printed object, or empty.
std::string leaseOf(const std::string& out) {
  rapidjson::Document document;
  // Malformed output gives an empty lease instead of a crash, so the test goes on to fail on its
  // comparison with the expected line and shows the real output.
  if (!device_artifact_lifecycle::parseJson(out, &document) || !document.IsObject()) return {};
  const auto lease = document.FindMember("lease");
  if (lease == document.MemberEnd() || !lease->value.IsString()) return {};
  return lease->value.GetString();
}

// What create, record and phase print.
std::string leaseLine(const std::string& lease, const Identity& identity,
                      const std::string& phase) {
  // Member order, spacing and the final line feed all belong to the expected answer, because the
  // tests compare it as text and not as parsed JSON.
  return "{\"lease\":\"" + lease + "\"," + identityMembers(identity) + ",\"phase\":\"" + phase +
         "\"}\n";
}

mode_t modeOf(const std::string& path) {
  // lstat reports on a link itself and not on its target. The mask keeps the set-ID and sticky
  // bits, so one of those set by mistake would show as well.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Every entry below root, links not followed and mounts entered, with its
// type, mode, size and content, so that "nothing changed" can be compared.
// The receipt root's lock file is left out: every user of the root creates
// it on first use, and it stays by design.
std::vector<std::string> snapshot(const std::string& root) {
  // nftw passes no user data to its callback, and a lambda given as a plain function pointer
  // cannot capture. The static pointer carries the result list across instead. It is set again on
  // each call, so two snapshots must not run at the same time.
  static std::vector<std::string>* entries = nullptr;
  std::vector<std::string> out;
  entries = &out;
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat* status, int, struct FTW*) {
        const std::string name = path;
        // The suffix "/.reclaim.lock" is 14 characters long, and the size test keeps the
        // subtraction from wrapping around on shorter paths.
        if (name.size() >= 14 && name.compare(name.size() - 14, 14, "/.reclaim.lock") == 0) {
          return 0;
        }
        std::string line =
            name + " " + std::to_string(status->st_mode) + " " + std::to_string(status->st_size);
        // Only regular files are opened. Reading another kind of entry, such as a FIFO, could
        // block or mean nothing.
        if (S_ISREG(status->st_mode)) line += " " + readFile(path);
        entries->push_back(line);
        return 0;
      },
      16, FTW_PHYS);
  // nftw visits entries in directory order, which can differ between two walks of the same tree,
  // so the lines are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReceiptCommandLine, UsageErrors) {
  // The number cases lie just outside the accepted ranges: owners 0 and 1 are refused, 2147483648
  // is one more than a signed 32-bit process number can hold, and a lock wait must lie between 1
  // and 3600. Mode "0800" has a digit that is not octal, and "1000" goes beyond the permission
  // bits. Options that belong to another command are refused too, as are options placed before the
  // command.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"list"},
      {"Create", "/t/a", "--owner", "4242"},
      {"create", "/t/a"},
      {"create", "--owner", "4242"},
      {"create", "", "--owner", "4242"},
      {"create", "/t/a", "/t/b", "--owner", "4242"},
      {"create", "/t/a", "--owner", "0"},
      {"create", "/t/a", "--owner", "1"},
      {"create", "/t/a", "--owner", "2147483648"},
      {"create", "/t/a", "--owner", "-5"},
      {"create", "/t/a", "--owner", "12x"},
      {"create", "/t/a", "--owner"},
      {"create", "/t/a", "--owner", "4242", "--mode", "0800"},
      {"create", "/t/a", "--owner", "4242", "--mode", "1000"},
      {"create", "/t/a", "--owner", "4242", "--mode", "644x"},
      {"create", "/t/a", "--owner", "4242", "--mode", ""},
      {"create", "/t/a", "--owner", "4242", "--phase", "ready"},
      {"create", "/t/a", "--owner", "4242", "--max-bytes", "5"},
      {"create", "/t/a", "--owner", "4242", "--"},
      {"record", "/t/a", "--owner", "4242", "--mode", "0644"},
      {"record", "/t/a", "--owner", "4242", "--Phase", "ready"},
      {"phase", "lease-abcdef.json"},
      {"phase", "lease-abcdef.json", "ready", "extra"},
      {"phase", "lease-abcdef.json", "ready", "--owner", "4242"},
      {"phase", "lease-abcdef.json", "ready", "--reference", "x"},
      {"drop"},
      {"drop", ""},
      {"drop", "lease-abcdef.json", "lease-abcdeg.json"},
      {"drop", "lease-abcdef.json", "--lock-wait", "0"},
      {"drop", "lease-abcdef.json", "--lock-wait", "3601"},
      {"drop", "lease-abcdef.json", "--lock-wait", "1.5"},
      {"--receipt-root", "/r", "drop", "lease-abcdef.json"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // The brackets keep empty arguments visible in a failure message: drop with an empty lease
    // shows as "[drop][]".
    for (const std::string& arg : args) shown += "[" + arg + "]";
    const CommandResult result = runReceiptTool(args);
    EXPECT_EQ(result.status, 64) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, kUsage) << shown;
  }
}

TEST(ReceiptCommandLine, BadInputIsOneErrorLineAndLeavesNothingBehind) {
  // Each setup leaves a single fault in an otherwise usable scene and returns the command to run.
  // The error must match exactly, so a check that fires earlier than expected is noticed.
  struct Case {
    const char* name;
    // Prepares the scene and returns the arguments, the scene's roots aside.
    std::function<std::vector<std::string>(const ReceiptScene&, const std::string& owner)> setup;
    std::string error;
  };
  const auto create = [](const std::string& path, const std::string& owner) {
    return std::vector<std::string>{"create", path, "--owner", owner};
  };
  // The commands phase and drop do not create the receipt root, as the missing root case below
  // shows. It has to exist with mode 0700 for a case to get as far as the lease.
  const auto privateRoot = [](const ReceiptScene& s) { s.tree().directory("receipts", 0700); };
  const Case cases[] = {
      {"a path outside the tmp root",
       [&](const ReceiptScene& s, const std::string& o) { return create(s.tree().at("a"), o); },
       "artifact path must be a clean path under the tmp root"},
      {"the tmp root itself",
       [&](const ReceiptScene& s, const std::string& o) { return create(s.tmp(), o); },
       "artifact path must be a clean path under the tmp root"},
      {"a path that is not clean",
       [&](const ReceiptScene& s, const std::string& o) { return create(s.tmp() + "/./a", o); },
       "artifact path must be a clean path under the tmp root"},
      {"record of a path outside the tmp root",
       [](const ReceiptScene& s, const std::string& o) {
         return std::vector<std::string>{"record", s.tree().file("a", "x"), "--owner", o};
       },
       "artifact path must be a clean path under the tmp root"},
      {"an existing path",
       [&](const ReceiptScene& s, const std::string& o) {
         // The existing file has content, so a create that overwrote or removed it would show up
         // in the snapshot comparison.
         return create(s.tree().file("tmp/app.apk", "earlier bytes"), o);
       },
       "artifact path already exists"},
      {"an existing symbolic link",
       [&](const ReceiptScene& s, const std::string& o) {
         // The link points nowhere. A check that followed it would take the path for free, so this
         // case shows that the name itself counts as existing.
         return create(s.tree().symlink(s.tree().at("nowhere"), "tmp/app.apk"), o);
       },
       "artifact path already exists"},
      {"a missing parent",
       [&](const ReceiptScene& s, const std::string& o) {
         return create(s.tmp() + "/missing/app.apk", o);
       },
       "open artifact directory: No such file or directory"},
      {"a link on the way",
       [&](const ReceiptScene& s, const std::string& o) {
         s.tree().directory("tmp/real");
         // The directory behind the link is real and usable, so the refusal comes from the link on
         // the way alone.
         s.tree().symlink(s.tree().at("tmp/real"), "tmp/link");
         return create(s.tmp() + "/link/app.apk", o);
       },
       "open artifact directory: Not a directory"},
      {"a non-running owner",
       [&](const ReceiptScene& s, const std::string&) {
         return create(s.tmp() + "/app.apk", std::to_string(kNoSuchPid));
       },
       "operation owner is not running"},
      {"record for a non-running owner",
       [](const ReceiptScene& s, const std::string&) {
         return std::vector<std::string>{"record", s.tree().file("tmp/app.apk", "x"), "--owner",
                                         std::to_string(kNoSuchPid)};
       },
       "operation owner is not running"},
      {"a receipt root on another file system",
       [&](const ReceiptScene& s, const std::string& o) {
         // Creates only the mount point here. The loop below mounts the other file system over it
         // once the setup has returned.
         s.tree().directory("receipts", 0700);
         return create(s.tmp() + "/app.apk", o);
       },
       "receipt root is not on the artifact's file system"},
      {"record with a receipt root on another file system",
       [](const ReceiptScene& s, const std::string& o) {
         s.tree().directory("receipts", 0700);
         return std::vector<std::string>{"record", s.tree().file("tmp/app.apk", "x"), "--owner", o};
       },
       "receipt root is not on the artifact's file system"},
      {"an unknown lease to phase",
       [&](const ReceiptScene& s, const std::string&) {
         privateRoot(s);
         return std::vector<std::string>{"phase", "lease-abcdef.json", "pm_active"};
       },
       "unknown receipt lease"},
      {"an unknown lease to drop",
       [&](const ReceiptScene& s, const std::string&) {
         privateRoot(s);
         return std::vector<std::string>{"drop", "lease-abcdef.json"};
       },
       "unknown receipt lease"},
      {"a name that is no lease",
       [&](const ReceiptScene& s, const std::string&) {
         privateRoot(s);
         // This name has the shape of a lease, with six characters between "lease-" and ".json",
         // but those characters would lead out of the receipt root. A check of length and ending
         // alone would let it through.
         return std::vector<std::string>{"drop", "lease-../../.json"};
       },
       "unknown receipt lease"},
      {"an invalid record to drop",
       [&](const ReceiptScene& s, const std::string&) {
         privateRoot(s);
         // Parses as JSON but lacks the members of a receipt, so it is reported as invalid and not
         // as unknown, and the file stays in place.
         s.tree().file("receipts/lease-abcdef.json", "{\"schema\":1}");
         return std::vector<std::string>{"drop", "lease-abcdef.json"};
       },
       "invalid receipt record"},
      {"a valid record that is not private",
       [&](const ReceiptScene& s, const std::string& o) {
         privateRoot(s);
         Owner owner;
         owner.pid = std::stoi(o);
         // The record is written with mode 0644, and that alone makes it unacceptable. It
         // describes a real file and names a running owner.
         writeRecord(s.receipts(), "lease-abcdef.json",
                     receiptRecord(inspectedIdentity(s.tree().file("tmp/app.apk", "x")), owner),
                     0644);
         return std::vector<std::string>{"phase", "lease-abcdef.json", "pm_active"};
       },
       "invalid receipt record"},
      {"an invalid phase",
       [&](const ReceiptScene& s, const std::string&) {
         privateRoot(s);
         // No such lease exists in this root, yet the error is about the phase: the phase name is
         // checked before the lease is looked up. The comparison also minds upper and lower case.
         return std::vector<std::string>{"phase", "lease-abcdef.json", "Ready"};
       },
       "invalid receipt phase"},
      {"record with an invalid phase",
       [](const ReceiptScene& s, const std::string& o) {
         return std::vector<std::string>{
             "record", s.tree().file("tmp/app.apk", "x"), "--owner", o, "--phase", "pm-active"};
       },
       "invalid receipt phase"},
      {"a missing receipt root",
       [](const ReceiptScene&, const std::string&) {
         return std::vector<std::string>{"phase", "lease-abcdef.json", "ready"};
       },
       "open workspace root component: No such file or directory"},
      {"an open receipt root",
       [](const ReceiptScene& s, const std::string& o) {
         s.tree().directory("receipts", 0755);
         return std::vector<std::string>{"create", s.tmp() + "/app.apk", "--owner", o};
       },
       "workspace root must be owned by this UID with mode 0700"},
  };
  // One owner serves the whole table, while each case gets a scene of its own, so nothing carries
  // over from one case to the next.
  const auto owner = startOwner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiptScene scene;
    const std::vector<std::string> args = c.setup(scene, std::to_string(owner->pid()));
    std::unique_ptr<Tmpfs> elsewhere;
    // The mount is chosen by the words in the case's name. Rewording "another file system" in the
    // table would silently drop the mount, and that case would then fail.
    if (std::string(c.name).find("another file system") != std::string::npos) {
      // The mount covers the directory that the setup made, so it must come after it. The object
      // is declared after the scene and is therefore destroyed first, which unmounts the file
      // system before the tree beneath it is removed.
      elsewhere = std::make_unique<Tmpfs>(scene.receipts());
      ASSERT_TRUE(elsewhere->mounted());
    }
    // Taken after the setup and the mount, so that only what the command itself changes can make a
    // difference.
    const std::vector<std::string> before = snapshot(scene.tree().path());
    const CommandResult result = scene.receipt(args, "content");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.error + "\n");
    EXPECT_EQ(snapshot(scene.tree().path()), before);
  }
}

TEST(ReceiptRoundTrip, CreateWithALiveOwnerIsActiveThenDeletedOnceTheOwnerEnds) {
  const ReceiptScene scene;
  auto owner = startOwner();
  const std::string path = scene.tmp() + "/app.apk";
  // Several read blocks' worth, so that the content arrives in pieces.
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += "block " + std::to_string(i) + "\n";

  const CommandResult created =
      scene.receipt({"create", path, "--owner", std::to_string(owner->pid())}, content);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  const std::string lease = leaseOf(created.out);
  // The identity is taken from the finished file on disk, so the answer is checked against what is
  // really there and not against the tool's own account.
  const Identity identity = inspectedIdentity(path);
  EXPECT_EQ(created.out, leaseLine(lease, identity, "ready"));
  EXPECT_EQ(readFile(path), content);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(scene.receipts()), 0700u);

  // Exactly the record that the hand-written form of the tests gives.
  Owner recorded;
  // Boot, process number and start time together name one process. After a reboot, or once the
  // number is reused, the same number alone would point to a different one.
  recorded.boot = currentBoot();
  recorded.pid = owner->pid();
  recorded.start = startOf(owner->pid());
  EXPECT_EQ(rootEntries(scene.receipts()), std::vector<std::string>{lease});
  EXPECT_EQ(readFile(scene.receipts() + "/" + lease), receiptRecord(identity, recorded));
  EXPECT_EQ(modeOf(scene.receipts() + "/" + lease), 0600u);

  // While the owner runs, the pass must keep both the file and its record. The same pass after the
  // owner's end deletes them, so the owner's life is the only thing that changed.
  ReconcileRun run = scene.reconcile();
  ASSERT_TRUE(run.parsed) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(rows(run.report), (Rows{{path, "active-required", kLiveOwner}}));
  EXPECT_EQ(readFile(path), content);

  owner.reset();
  run = scene.reconcile();
  ASSERT_TRUE(run.parsed) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(rows(run.report), (Rows{{path, "deleted", kReconciled}}));
  EXPECT_FALSE(exists(path));
  // rootEntries does not count the lock file, which the next line finds still in place.
  EXPECT_TRUE(rootEntries(scene.receipts()).empty());
  EXPECT_TRUE(exists(scene.receipts() + "/.reclaim.lock"));
}

// Runs tarnwick-receipt create on the scene with standard input opened from
// source, which may be a directory or a FIFO.
CommandResult createFrom(const ReceiptScene& scene, const std::string& path, pid_t owner,
                         const std::string& source) {
  // The shell receives source as $0 and the tool with its arguments as "$@", so no path needs
  // quoting inside the script. Opening a FIFO for reading waits in the shell until a writer opens
  // the other end. After that, exec puts the tool in the shell's place, and its exit status is the
  // one returned.
  return tarnwick_test::runProgram(
      "sh", {"-c", "exec \"$@\" < \"$0\"", source, tarnwick_test::receiptBinary(), "create", path,
             "--owner", std::to_string(owner), "--receipt-root", scene.receipts(), "--tmp-root",
             scene.tmp()});
}

TEST(ReceiptRoundTrip, CleanupsRunWhileTheContentStreamsIn) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string path = scene.tmp() + "/upload.apk";
  const std::string fifo = scene.tree().at("upload");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the tool end early, a write to the FIFO fails instead of ending
  // the test with SIGPIPE.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  CommandResult created;
  // The command runs in a thread of its own because opening a FIFO waits for the other end: the
  // shell waits for the writer opened below, and this test has to stay free to feed it.
  std::thread upload([&] { created = createFrom(scene, path, owner->pid(), fifo); });
  // No assertion may leave before the upload thread is joined.
  const int feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(feed, 0);
  EXPECT_EQ(::write(feed, "first half, ", 12), 12);
  constexpr auto kPublishWait = std::chrono::seconds(20);
  const auto deadline = std::chrono::steady_clock::now() + kPublishWait;
  // The file must appear under its final path while the input is still open, since the second half
  // has not been sent yet. The deadline turns a tool that publishes only at the end into a failed
  // expectation instead of an endless wait.
  while (!exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(exists(path));

  // The receipt root is not locked while the content streams in: a pass
  // runs, keeps the file of the running owner and removes its alias.
  const ReconcileRun run = scene.reconcile();
  EXPECT_TRUE(run.parsed) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(rows(run.report), (Rows{{path, "active-required", kLiveOwner}}));
  // Kept for checking after the join, when assertions may end the test early without leaving a
  // running thread behind.
  const std::vector<std::string> streaming = rootEntries(scene.receipts());

  EXPECT_EQ(::write(feed, "second half", 11), 11);
  ::close(feed);
  // Closing the FIFO just before gives the tool the end of its input. Without that it would go on
  // reading and this join would never return.
  upload.join();
  ::signal(SIGPIPE, previous);
  // One entry remains while the content is still coming in, and its name is that of a lease: the
  // pass has already cleared away anything else the create had put there.
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_EQ(streaming.front().compare(0, 6, "lease-"), 0) << streaming.front();
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, leaseLine(leaseOf(created.out), inspectedIdentity(path), "ready"));
  EXPECT_EQ(readFile(path), "first half, second half");
  // Finishing the file must keep the same lease and add no other entry, even though a cleanup ran
  // in the middle.
  EXPECT_EQ(rootEntries(scene.receipts()), streaming);
}

TEST(ReceiptRoundTrip, AFailedCreateRemovesWhatItMade) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string path = scene.tmp() + "/app.apk";
  // Reading a directory fails only once the file has been published.
  const CommandResult failed = createFrom(scene, path, owner->pid(), scene.tree().path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "read standard input: Is a directory\n");
  // The artifact was already visible under its path when the read failed, so the tool has to take
  // back both the file and its lease. Only the lock file stays.
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(scene.receipts() + "/.reclaim.lock"));
  EXPECT_TRUE(rootEntries(scene.receipts()).empty());
}

TEST(ReceiptRoundTrip, CreateAppliesTheModeExactlyAndTakesEmptyInput) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string pid = std::to_string(owner->pid());
  // Mode 0 is included because it must be applied as given and not taken for a missing option.
  for (const mode_t mode : {0600, 0640, 0755, 0}) {
    // The number in the file name is decimal, so mode 0600 gives "mode-384". It only has to be
    // different for each mode.
    const std::string path = scene.tmp() + "/mode-" + std::to_string(mode);
    char octal[8];
    // The option takes octal digits without a prefix, such as "600" for 0600. Three digits and the
    // ending NUL fit the buffer easily.
    std::snprintf(octal, sizeof octal, "%o", mode);
    const CommandResult created =
        scene.receipt({"create", path, "--mode", octal, "--owner", pid}, "");
    ASSERT_EQ(created.status, 0) << octal << ": " << created.err;
    EXPECT_EQ(modeOf(path), mode) << octal;
    EXPECT_EQ(readFile(path), "");
    // This is the first half of the SHA-256 digest of empty input: an empty artifact still gets a
    // real digest and not an empty one.
    EXPECT_NE(created.out.find("\"bytes\":0,\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb924"),
              std::string::npos)
        << created.out;
  }
  // One lease for each of the four modes, as each create writes a record of its own.
  EXPECT_EQ(rootEntries(scene.receipts()).size(), 4u);
}

TEST(ReceiptRoundTrip, RecordThenPmActiveWithTheOwnerEndedIsRecoveryPending) {
  const ReceiptScene scene;
  auto owner = startOwner();
  const std::string path = scene.tree().file("tmp/app.apk", "pushed package");
  const Identity identity = inspectedIdentity(path);

  const CommandResult recorded =
      scene.receipt({"record", path, "--owner", std::to_string(owner->pid())});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string lease = leaseOf(recorded.out);
  EXPECT_EQ(recorded.out, leaseLine(lease, identity, "ready"));

  const CommandResult active = scene.receipt({"phase", lease, "pm_active"});
  ASSERT_EQ(active.status, 0) << active.err;
  EXPECT_EQ(active.out, leaseLine(lease, identity, "pm_active"));

  owner.reset();
  ReconcileRun run = scene.reconcile();
  ASSERT_TRUE(run.parsed) << run.err;
  // Status 2 goes with an artifact held for recovery. With the phase at pm_active, the owner's
  // death alone does not free the file, since the package manager may still be using it.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(rows(run.report), (Rows{{path, "recovery-pending", kPackageManager}}));
  EXPECT_TRUE(exists(path));

  // Once the package manager is done with it, the artifact is reclaimed.
  const CommandResult finished = scene.receipt({"phase", lease, "pm_finished"});
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, leaseLine(lease, identity, "pm_finished"));
  run = scene.reconcile();
  ASSERT_TRUE(run.parsed) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(rows(run.report), (Rows{{path, "deleted", kReconciled}}));
  EXPECT_TRUE(rootEntries(scene.receipts()).empty());
}

TEST(ReceiptRoundTrip, AReferenceHoldsTheArtifactForRecovery) {
  const ReceiptScene scene;
  auto owner = startOwner();
  const std::string pid = std::to_string(owner->pid());
  const std::string pushed = scene.tree().file("tmp/pushed.apk", "pushed");
  const std::string created = scene.tmp() + "/created.apk";
  ASSERT_EQ(scene.receipt({"record", pushed, "--owner", pid, "--reference", "ticket 7"}).status, 0);
  ASSERT_EQ(
      scene.receipt({"create", created, "--owner", pid, "--reference", "ticket 8"}, "made").status,
      0);
  owner.reset();
  // The second pass shows that the first one changed nothing: a referenced artifact stays held
  // however often the cleanup runs, and the record still carries its reference.
  for (int pass = 0; pass < 2; ++pass) {
    const ReconcileRun run = scene.reconcile();
    ASSERT_TRUE(run.parsed) << run.err;
    EXPECT_EQ(run.status, 2);
    // The rows come back sorted by path, which puts "created.apk" before "pushed.apk" although it
    // was made second.
    EXPECT_EQ(rows(run.report), (Rows{{created, "recovery-pending", kReference},
                                      {pushed, "recovery-pending", kReference}}));
  }
  EXPECT_TRUE(exists(pushed) && exists(created));
}

TEST(ReceiptRoundTrip, LeavingWritingTakesTheFinalSizeAndDigestOfTheSameFile) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string pid = std::to_string(owner->pid());
  const std::string growing = scene.tree().file("tmp/growing.apk", "first part");
  const CommandResult writing =
      scene.receipt({"record", growing, "--owner", pid, "--phase", "writing"});
  ASSERT_EQ(writing.status, 0) << writing.err;
  const std::string lease = leaseOf(writing.out);
  EXPECT_EQ(writing.out, leaseLine(lease, inspectedIdentity(growing), "writing"));

  {
    // Appending keeps the same inode, so this is still the recorded file, only longer: 10 bytes
    // become 23. The change to ready has to take up the new size and digest.
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " and the rest", 13), 13);
    ::close(fd);
  }
  const CommandResult ready = scene.receipt({"phase", lease, "ready"});
  ASSERT_EQ(ready.status, 0) << ready.err;
  EXPECT_EQ(ready.out, leaseLine(lease, inspectedIdentity(growing), "ready"));

  // A file replaced under the same name is not the recorded one.
  const std::string replaced = scene.tree().file("tmp/replaced.apk", "original");
  const CommandResult second =
      scene.receipt({"record", replaced, "--owner", pid, "--phase", "writing"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string secondLease = leaseOf(second.out);
  // The record is kept so that the refused command below can be shown to have left it byte for
  // byte as it was.
  const std::string record = readFile(scene.receipts() + "/" + secondLease);
  // Both files exist until the rename, so the newcomer is sure to have another inode. The path
  // still resolves, but no longer to the file that was recorded.
  ASSERT_EQ(::rename(scene.tree().file("tmp/new", "newcomer").c_str(), replaced.c_str()), 0);
  const CommandResult refused = scene.receipt({"phase", secondLease, "ready"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "artifact is no longer the recorded file\n");
  EXPECT_EQ(readFile(scene.receipts() + "/" + secondLease), record);
}

// A cleanup never waits for a receipt writer's hashing: leaving "writing"
// reads the whole artifact before the receipt root's lock is taken, as the
// system calls of the command show.
TEST(ReceiptLock, PhaseHashesTheArtifactBeforeTakingTheLock) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string path = scene.tree().file("tmp/hashed.apk", "content to hash");
  const CommandResult writing = scene.receipt(
      {"record", path, "--owner", std::to_string(owner->pid()), "--phase", "writing"});
  ASSERT_EQ(writing.status, 0) << writing.err;
  const std::string lease = leaseOf(writing.out);

  const std::string trace = scene.tree().at("phase.trace");
  // The -y option prints the path behind each descriptor, so reads of the artifact can be found by
  // file name. Leak detection is turned off because LeakSanitizer cannot work while the process is
  // being traced.
  const CommandResult ready = tarnwick_test::runProgram(
      "strace", {"-f", "-qq", "-y", "-e", "trace=read,flock", "-o", trace, "-E",
                 "ASAN_OPTIONS=detect_leaks=0", tarnwick_test::receiptBinary(), "phase", lease,
                 "ready", "--receipt-root", scene.receipts(), "--tmp-root", scene.tmp()});
  ASSERT_EQ(ready.status, 0) << ready.err;
  EXPECT_EQ(ready.out, leaseLine(lease, inspectedIdentity(path), "ready"));

  std::vector<std::string> calls;
  std::istringstream lines(readFile(trace));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  // Finds the first exclusive lock that was granted; attempts that failed are passed over.
  const auto locked = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.find("flock(") != std::string::npos && call.find("LOCK_EX") != std::string::npos &&
           call.find(") = 0") != std::string::npos;
  });
  // Searches from the end, because the last read of the artifact is the one that must still come
  // before the lock.
  const auto hashing = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
    return call.find("read(") != std::string::npos && call.find("hashed.apk>") != std::string::npos;
  });
  ASSERT_NE(locked, calls.end());
  ASSERT_NE(hashing, calls.rend()) << "no read of the artifact";
  // Both sides are positions counted from one. With the last read at index 4 and the lock at index
  // 6, this compares 5 with 7 and passes.
  EXPECT_LT(calls.rend() - hashing, locked - calls.begin() + 1)
      << "the artifact is read while the lock is held";
}

TEST(ReceiptRoundTrip, DropLeavesTheArtifactUnowned) {
  const ReceiptScene scene;
  auto owner = startOwner();
  const std::string path = scene.tree().file("tmp/app.apk", "kept");
  const CommandResult recorded =
      scene.receipt({"record", path, "--owner", std::to_string(owner->pid())});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string lease = leaseOf(recorded.out);

  const CommandResult dropped = scene.receipt({"drop", lease});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "{\"lease\":\"" + lease + "\"}\n");
  EXPECT_EQ(dropped.err, "");
  // Dropping removes the record only. With no receipt left, the pass below has nothing to report
  // about the file and leaves it alone, even though the owner is gone.
  EXPECT_TRUE(rootEntries(scene.receipts()).empty());

  owner.reset();
  const ReconcileRun run = scene.reconcile();
  ASSERT_TRUE(run.parsed) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.report.items.empty());
  EXPECT_EQ(readFile(path), "kept");

  // The lease is used up by the first drop, so a second one is an error and not a silent success.
  const CommandResult again = scene.receipt({"drop", lease});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "unknown receipt lease\n");
}

TEST(ReceiptLock, WaitsForARunningCleanupOnlyWithinTheBound) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string pid = std::to_string(owner->pid());
  // The helper opens its lock file inside this directory before the tool has run, so the directory
  // must exist already.
  scene.tree().directory("receipts", 0700);
  const std::string lockPath = scene.receipts() + "/.reclaim.lock";
  // This runs in the helper process. The descriptor is left open when the function returns,
  // because closing it would release the lock; the lock then lasts until the helper ends. The path
  // is captured by value, so it does not depend on the test's variables.
  const auto holdLock = [lockPath] {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  };

  {
    const HelperProcess holder(holdLock);
    ASSERT_TRUE(holder.ready());
    const auto begin = std::chrono::steady_clock::now();
    const CommandResult refused =
        scene.receipt({"create", scene.tmp() + "/late.apk", "--owner", pid, "--lock-wait", "1"});
    // The lower bound shows that the tool used up its whole second of waiting and did not fail on
    // the first attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "lock workspace root: Resource temporarily unavailable\n");
    // The lock is needed before anything is published, so a command that gives up leaves neither
    // an artifact nor a record.
    EXPECT_FALSE(exists(scene.tmp() + "/late.apk"));
    EXPECT_TRUE(rootEntries(scene.receipts()).empty());
  }

  constexpr auto kHeldFor = std::chrono::milliseconds(500);
  auto holder = std::make_unique<HelperProcess>(holdLock);
  ASSERT_TRUE(holder->ready());
  // Ending the helper is what frees the lock. It happens in another thread because this one is
  // busy waiting for the command, which is given no lock wait and so falls back on the default of
  // 60 seconds.
  std::thread release([&] {
    std::this_thread::sleep_for(kHeldFor);
    holder.reset();
  });
  const auto begin = std::chrono::steady_clock::now();
  const CommandResult waited =
      scene.receipt({"create", scene.tmp() + "/patient.apk", "--owner", pid}, "content");
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // Joined before the checks, so that the thread is finished with the holder before the test can
  // end.
  release.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_GE(elapsed, kHeldFor);
  EXPECT_EQ(readFile(scene.tmp() + "/patient.apk"), "content");
}

}  // namespace

TEST(ReceiptOutput, IsValidUtf8AndALostAnswerFailsTheCommand) {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string pid = std::to_string(owner->pid());

  // A name that is not UTF-8 appears with its byte escaped, as in tarnwick's
  // own reports; the record itself holds the raw bytes.
  const std::string odd = scene.tree().file(
      "tmp/a\xff"
      "b",
      "pushed");
  const CommandResult recorded = scene.receipt({"record", odd, "--owner", pid});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("/a\\udcffb\""), std::string::npos) << recorded.out;
  EXPECT_EQ(recorded.out.find('\xff'), std::string::npos);

  // The record is written before the answer; an answer that cannot be
  // written still ends the command with status 1 and one error line.
  const std::string path = scene.tree().file("tmp/full", "pushed");
  // Writes to /dev/full fail as if the disk were full. Here the tool itself is $0 and its
  // arguments are "$@", and exec passes its exit status straight on.
  const CommandResult full = tarnwick_test::runProgram(
      "sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", tarnwick_test::receiptBinary(), "record", path,
             "--owner", pid, "--receipt-root", scene.receipts(), "--tmp-root", scene.tmp()});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "write standard output: No space left on device\n");
  // One record from the first command and one from the second: the lost answer does not undo the
  // record that was already written.
  EXPECT_EQ(rootEntries(scene.receipts()).size(), 2u);
}
