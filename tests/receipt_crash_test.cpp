#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/receipt_names.h"
#include "lifecycle/receipts.h"
#include "tests/support/command.h"
#include "tests/support/helper_process.h"
#include "tests/support/receipt_scene.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace {

using device_artifact_lifecycle::classifyEntry;
using device_artifact_lifecycle::EntryKind;
using device_artifact_lifecycle::Receipt;
using tarnwick_test::CommandResult;
using tarnwick_test::exists;
using tarnwick_test::HelperProcess;
using tarnwick_test::listingOrder;
using tarnwick_test::readFile;
using tarnwick_test::ReceiptScene;
using tarnwick_test::ReconcileRun;
using tarnwick_test::rootEntries;
using tarnwick_test::runProgramWithInput;
using task_workspace::detail::Fd;

constexpr char kContent[] = "package bytes\n";
constexpr int kKilled = 128 + SIGKILL;
// LeakSanitizer cannot run under a tracer; in the sanitizer build it would
// fail every traced run at its exit.
constexpr char kNoLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";

// One system call of a traced run: its name and its line in the trace.
struct Call {
  std::string name;
  std::string line;
};

// The system calls of a trace written by strace -f -o, in order. Lines
// about signals and exits are not calls.
std::vector<Call> callsOf(const std::string& trace) {
  std::vector<Call> calls;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = 0;
    while (at < line.size() &&
           (std::isdigit(static_cast<unsigned char>(line[at])) != 0 || line[at] == ' ')) {
      ++at;
    }
    const std::size_t open = line.find('(', at);
    if (open == std::string::npos || line.compare(at, 3, "---") == 0 ||
        line.compare(at, 3, "+++") == 0) {
      continue;
    }
    calls.push_back({line.substr(at, open - at), line.substr(at)});
  }
  return calls;
}

// A point to kill create at: just before the occurrence-th call of name.
struct CrashPoint {
  std::string call;
  int occurrence;
};

// Runs create under strace on the scene, with an extra strace option pair
// (such as an injection) when given.
CommandResult tracedCreate(const ReceiptScene& scene, pid_t owner, const std::string& trace,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-f", "-qq", "-o", trace, "-E", kNoLeakCheck};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {tarnwick_test::receiptBinary(), "create", scene.tmp() + "/app.apk",
                           "--owner", std::to_string(owner), "--receipt-root", scene.receipts(),
                           "--tmp-root", scene.tmp()});
  return runProgramWithInput("strace", args, kContent);
}

std::unique_ptr<HelperProcess> startOwner() {
  auto owner = std::make_unique<HelperProcess>([] { return true; });
  EXPECT_TRUE(owner->ready());
  return owner;
}

// Every call of one complete create from its first own step on. The calls
// before it reads its owner's stat line belong to program start-up and
// change nothing on disk.
std::vector<CrashPoint> crashPoints() {
  const ReceiptScene scene;
  const auto owner = startOwner();
  const std::string trace = scene.tree().at("trace");
  const CommandResult result = tracedCreate(scene, owner->pid(), trace, {});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<Call> calls = callsOf(readFile(trace));
  const std::string ownerStat = "/proc/" + std::to_string(owner->pid()) + "/stat\"";
  std::map<std::string, int> seen;
  std::vector<CrashPoint> points;
  bool started = false;
  for (const Call& call : calls) {
    const int occurrence = ++seen[call.name];
    started = started || call.line.find(ownerStat) != std::string::npos;
    if (started) points.push_back({call.name, occurrence});
  }
  return points;
}

// When a file is at path, a valid receipt record in the receipt root names
// it: its path, device and inode.
void expectReceipted(const ReceiptScene& scene, const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  Fd root(::open(scene.receipts().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool receipted = false;
  for (const std::string& name : rootEntries(scene.receipts())) {
    Receipt receipt;
    receipted =
        receipted || (classifyEntry(name) == EntryKind::kReceiptRecord &&
                      device_artifact_lifecycle::readReceipt(root.get(), name, &receipt) &&
                      receipt.identity.path == path && receipt.identity.device == status.st_dev &&
                      receipt.identity.inode == status.st_ino);
  }
  EXPECT_TRUE(receipted) << "a file at " << path << " without a receipt";
}

TEST(CreateCrash, NoCrashLeavesAFileWithoutItsReceiptOrAnythingReconcileCannotSettle) {
  const std::vector<CrashPoint> points = crashPoints();
  // The descriptor walks, record writes, flushes and the link alone are more.
  ASSERT_GT(points.size(), 30u);
  for (const CrashPoint& point : points) {
    const std::string where = point.call + " #" + std::to_string(point.occurrence);
    SCOPED_TRACE(where);
    const ReceiptScene scene;
    auto owner = startOwner();
    const std::string path = scene.tmp() + "/app.apk";
    const CommandResult killed = tracedCreate(
        scene, owner->pid(), "/dev/null",
        {"-e", "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.occurrence)});
    ASSERT_EQ(killed.status, kKilled) << killed.err;
    expectReceipted(scene, path);

    // While the owner runs, two passes leave the artifact alone and settle
    // the rest: aliases and record-write residue go, receipts stay.
    const bool published = exists(path);
    const std::string content = readFile(path);
    for (int pass = 0; pass < 2; ++pass) {
      const ReconcileRun run = scene.reconcile();
      ASSERT_TRUE(run.parsed) << run.err;
      EXPECT_EQ(run.status, 0);
      for (const auto& item : run.report.items) {
        EXPECT_EQ(item.identity.path, path);
        EXPECT_EQ(item.disposition, "active-required") << item.reason;
      }
      EXPECT_EQ(exists(path), published);
      EXPECT_EQ(readFile(path), content);
      for (const std::string& name : rootEntries(scene.receipts())) {
        EXPECT_EQ(classifyEntry(name), EntryKind::kReceiptRecord) << name;
      }
    }

    // Once the owner has ended, one pass reclaims everything.
    owner.reset();
    const ReconcileRun run = scene.reconcile();
    ASSERT_TRUE(run.parsed) << run.err;
    EXPECT_EQ(run.status, 0);
    for (const auto& item : run.report.items) {
      EXPECT_EQ(item.identity.path, path);
      EXPECT_EQ(item.disposition, "deleted") << item.reason;
    }
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(rootEntries(scene.receipts()).empty());
    EXPECT_EQ(listingOrder(scene.tmp()).size(), 2u);  // "." and ".."
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
