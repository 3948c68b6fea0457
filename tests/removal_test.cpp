#include "lifecycle/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "tests/support/helper_process.h"
#include "tests/support/kernel_features.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tmpfs.h"
#include "workspace/fd.h"
#include "workspace/root.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::exists;
using tarnwick_test::HelperProcess;
using tarnwick_test::readFile;
using tarnwick_test::TempTree;
using tarnwick_test::Tmpfs;

// Names in the receipt root other than the lock file.
std::vector<std::string> privateEntries(const std::string& root) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(root.c_str());
  if (stream == nullptr) return names;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != ".reclaim.lock") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

// Rewrites a file in place, keeping its inode.
void overwrite(const std::string& path, const char* content) {
  std::FILE* file = std::fopen(path.c_str(), "r+");
  std::fputs(content, file);
  std::fclose(file);
}

class RemoveExact : public ::testing::Test {
 protected:
  RemoveExact() {
    options.tmpRoot = tree.directory("tmp");
    options.receiptRoot = tree.at("receipts");
  }

  Identity identityOf(const std::string& path) {
    Identity identity;
    std::string error;
    EXPECT_TRUE(inspectIdentity(path, &identity, options.maxBytes, &error)) << path << error;
    return identity;
  }

  TempTree tree;
  Options options;
};

TEST_F(RemoveExact, RemovesAFileAndAnEmptyDirectoryLeavingNoPrivateEntries) {
  const std::string file = tree.file("tmp/app.apk", "0123456789");
  const std::string directory = tree.directory("tmp/session");
  for (const std::string& path : {file, directory}) {
    std::string error;
    EXPECT_TRUE(removeExact(options, identityOf(path), true, &error, false)) << error;
    EXPECT_FALSE(exists(path)) << path;
  }
  struct stat root {};
  ASSERT_EQ(::stat(options.receiptRoot.c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0700u);
  EXPECT_TRUE(privateEntries(options.receiptRoot).empty());
}

TEST_F(RemoveExact, NonEmptyDirectoryComesBackToItsPublicPath) {
  const std::string directory = tree.directory("tmp/session");
  tree.file("tmp/session/late", "x");
  const Identity identity = identityOf(directory);
  std::string error;
  EXPECT_FALSE(removeExact(options, identity, true, &error, false));
  EXPECT_EQ(error, "artifact changed, remained nonempty, or removal was not durable");
  EXPECT_EQ(readFile(tree.at("tmp/session/late")), "x");
  EXPECT_EQ(identityOf(directory).inode, identity.inode);
  EXPECT_TRUE(privateEntries(options.receiptRoot).empty());
}

struct Refusal {
  const char* name;
  // Prepares the case and returns the path to remove; may change options.
  std::function<std::string(TempTree&, Options&, std::vector<std::string>& mounts)> setup;
  const char* message;
  bool compareDigest = true;
  // Changes the artifact after its identity was taken.
  std::function<void(const std::string&)> change = nullptr;
};

TEST_F(RemoveExact, RefusalsLeaveTheArtifactAndNoRecord) {
  const Refusal refusals[] = {
      {"outside the tmp root", [](TempTree& t, Options&, auto&) { return t.file("outside", "x"); },
       "outside managed tmp root"},
      {"the tmp root itself", [](TempTree&, Options& o, auto&) { return o.tmpRoot; },
       "outside managed tmp root"},
      {"protected at the path",
       [](TempTree& t, Options& o, auto&) {
         o.protect = {"/elsewhere", t.at("tmp/x/a")};
         t.directory("tmp/x");
         return t.file("tmp/x/a", "x");
       },
       "current binding or recovery reference"},
      {"protected below the path",
       [](TempTree& t, Options& o, auto&) {
         o.protect = {t.at("tmp/x/a/b")};
         t.directory("tmp/x");
         return t.directory("tmp/x/a");
       },
       "current binding or recovery reference"},
      {"protected above the path",
       [](TempTree& t, Options& o, auto&) {
         o.protect = {t.at("tmp/x/a")};
         return t.directory("tmp/x");
       },
       "current binding or recovery reference"},
      {"a tmpfs mounted at the artifact",
       [](TempTree& t, Options&, auto& mounts) {
         mounts.push_back(t.directory("tmp/m"));
         return t.at("tmp/m");
       },
       "artifact intersects a nested mount boundary"},
      {"a tmpfs mounted inside the artifact",
       [](TempTree& t, Options&, auto& mounts) {
         t.directory("tmp/d");
         mounts.push_back(t.directory("tmp/d/m"));
         return t.at("tmp/d");
       },
       "artifact intersects a nested mount boundary"},
      {"an artifact under a nested tmpfs",
       [](TempTree& t, Options&, auto& mounts) {
         mounts.push_back(t.directory("tmp/m"));
         return t.at("tmp/m/f");  // created once mounted
       },
       "artifact intersects a nested mount boundary"},
      {"content changed, digest compared",
       [](TempTree& t, Options&, auto&) { return t.file("tmp/f", "before"); },
       "file identity changed", true, [](const std::string& path) { overwrite(path, "BEFORE"); }},
      {"receipt root on another file system",
       [](TempTree& t, Options& o, auto& mounts) {
         mounts.push_back(t.directory("other"));
         o.receiptRoot = t.at("other/receipts");
         return t.file("tmp/f", "x");
       },
       "quarantine is unavailable or crosses mount boundary"},
  };
  for (const Refusal& refusal : refusals) {
    TempTree t;
    Options o;
    o.tmpRoot = t.directory("tmp");
    o.receiptRoot = t.at("receipts");
    std::vector<std::string> mountPaths;
    const std::string path = refusal.setup(t, o, mountPaths);
    std::vector<std::unique_ptr<Tmpfs>> mounts;
    for (const std::string& m : mountPaths) {
      mounts.push_back(std::make_unique<Tmpfs>(m));
      ASSERT_TRUE(mounts.back()->mounted()) << refusal.name;
    }
    if (!exists(path)) t.file(path.substr(t.path().size() + 1), "x");
    Identity identity;
    ASSERT_TRUE(inspectIdentity(path, &identity, o.maxBytes, nullptr)) << refusal.name;
    if (refusal.change) refusal.change(path);
    const std::string before = identity.directory ? "" : readFile(path);

    std::string error;
    EXPECT_FALSE(removeExact(o, identity, refusal.compareDigest, &error, false)) << refusal.name;
    EXPECT_EQ(error, refusal.message) << refusal.name;
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << refusal.name;
    EXPECT_EQ(status.st_ino, identity.inode) << refusal.name;
    if (!identity.directory) {
      EXPECT_EQ(readFile(path), before) << refusal.name;
    }
    EXPECT_TRUE(privateEntries(o.receiptRoot).empty()) << refusal.name;
  }
}

TEST_F(RemoveExact, NotProtectedSiblingAndUncomparedDigest) {
  options.protect = {tree.at("tmp/x/a")};
  tree.directory("tmp/x");
  const std::string sibling = tree.file("tmp/x/ab", "sibling");
  std::string error;
  EXPECT_TRUE(removeExact(options, identityOf(sibling), true, &error, false)) << error;

  // Same size, other content: only the digest tells them apart.
  const std::string file = tree.file("tmp/f", "before");
  const Identity identity = identityOf(file);
  overwrite(file, "BEFORE");
  EXPECT_TRUE(removeExact(options, identity, false, &error, false)) << error;
  EXPECT_FALSE(exists(file));
}

TEST_F(RemoveExact, ALiveHolderKeepsTheFile) {
  const std::string file = tree.file("tmp/held", "held open");
  const Identity identity = identityOf(file);
  auto holder =
      std::make_unique<HelperProcess>([&] { return ::open(file.c_str(), O_RDONLY) >= 0; });
  ASSERT_TRUE(holder->ready());
  std::string error;
  EXPECT_FALSE(removeExact(options, identity, true, &error, false));
  EXPECT_EQ(error, "live process file descriptor");
  EXPECT_TRUE(exists(file));
  EXPECT_TRUE(privateEntries(options.receiptRoot).empty());

  holder.reset();
  EXPECT_TRUE(removeExact(options, identity, true, &error, false)) << error;
}

TEST_F(RemoveExact, ALockHeldElsewhereStopsIt) {
  const std::string file = tree.file("tmp/f", "x");
  const Identity identity = identityOf(file);
  const std::string root = options.receiptRoot;
  HelperProcess holder([&] {
    const int fd = task_workspace::detail::openRoot(root, true, nullptr);
    return fd >= 0 && task_workspace::detail::serialize(fd, nullptr) >= 0;
  });
  ASSERT_TRUE(holder.ready());
  std::string error;
  EXPECT_FALSE(removeExact(options, identity, true, &error, false));
  EXPECT_EQ(error, "quarantine is unavailable or crosses mount boundary");
  EXPECT_TRUE(exists(file));

  // A caller that holds the lock itself goes ahead.
  EXPECT_TRUE(removeExact(options, identity, true, &error, true)) << error;
}

// A process tree of one process whose mapping list is a FIFO: every scan
// blocks opening it until the writer side opens, which lets a test act in
// the middle of a scan. In scan number actOn (from 1), rewrite runs on a
// thread of its own and the scan waits for it up to kActWait; a rewrite
// blocked on a lease waits longer than that, until the lease goes.
class PausingScans {
 public:
  PausingScans(const TempTree& tree, int actOn, std::function<void()> rewrite) {
    tree.directory("proc");
    tree.directory("proc/7");
    tree.directory("proc/7/fd");
    tree.file("proc/7/stat", "7 (pausing) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0\n");
    fifo_ = tree.at("proc/7/maps");
    if (::mkfifo(fifo_.c_str(), 0600) != 0) return;
    root_ = tree.at("proc");
    rewriter_ = std::async(std::launch::deferred, [] {});
    server_ = std::thread([this, actOn, rewrite] {
      int scan = 0;
      while (true) {
        const int end = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        if (stop_) {
          if (end >= 0) ::close(end);
          return;
        }
        if (++scan == actOn) {
          rewriter_ = std::async(std::launch::async, rewrite);
          rewriter_.wait_for(kActWait);
        }
        // A fresh FIFO for the next scan: the pending one still has this
        // scan's reader, whose open would let the next round through at
        // once.
        ::unlink(fifo_.c_str());
        ::mkfifo(fifo_.c_str(), 0600);
        if (end >= 0) ::close(end);
      }
    });
  }
  ~PausingScans() {
    if (!server_.joinable()) return;
    stop_ = true;
    // Lets the server's pending open go through.
    const int end = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    server_.join();
    if (end >= 0) ::close(end);
    rewriter_.wait();
  }
  PausingScans(const PausingScans&) = delete;
  PausingScans& operator=(const PausingScans&) = delete;

  const std::string& root() const { return root_; }

 private:
  static constexpr auto kActWait = std::chrono::seconds(1);
  std::string fifo_;
  std::string root_;
  std::atomic<bool> stop_{false};
  std::future<void> rewriter_;
  std::thread server_;
};

// Rewrites path in place with content of the same length, as a writer that
// opens, writes and closes would.
void rewriteInPlace(const std::string& path, const std::string& content) {
  // Past the clock tick of the hash, so that the modification time moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, content.data(), content.size(), 0);
  ::close(fd);
}

// Runs body as on a kernel with or without write leases and renames that
// refuse to replace.
void onKernel(bool leases, bool noReplace, const std::function<void()>& body) {
  ASSERT_TRUE(tarnwick_test::runOnKernel(leases, noReplace, body)) << "no seccomp filter";
}

// A writer rewrites the file in place after its fresh digest was taken:
// during the scan before the move or, with a lease, through the quarantine
// entry during the one after it.
// With a lease the writer's open breaks it and the removal stops; without
// one, the modification time compared after the move sends the file back.
// Either way the new content stays, at its public path, whether or not the
// kernel can rename without replacing.
TEST_F(RemoveExact, ContentRewrittenAfterTheDigestStays) {
  // A broken lease is announced with SIGIO, which would end this process.
  const auto previous = std::signal(SIGIO, SIG_IGN);
  struct Case {
    bool leases;
    bool noReplace;
    int scan;
    const char* error;
  };
  const Case kCases[] = {
      {true, true, 1, "write lease broken by another open"},
      {true, true, 2, "artifact changed, remained nonempty, or removal was not durable"},
      {false, true, 1, "artifact changed, remained nonempty, or removal was not durable"},
      {false, false, 1, "artifact changed, remained nonempty, or removal was not durable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.leases ? "lease" : "no lease") +
                 (c.noReplace ? ", no-replace rename" : ", plain renames only") + ", scan " +
                 std::to_string(c.scan));
    TempTree t;
    Options o;
    o.tmpRoot = t.directory("tmp");
    o.receiptRoot = t.at("receipts");
    const std::string file = t.file("tmp/app.apk", "before");
    const Identity identity = identityOf(file);
    std::string error;
    bool removed = true;
    onKernel(c.leases, c.noReplace, [&] {
      // After the move only the quarantine entry names the file.
      PausingScans scans(t, c.scan, [&] {
        const std::vector<std::string> entries = privateEntries(o.receiptRoot);
        std::string target = file;
        for (const std::string& entry : entries) {
          if (entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".file") == 0) {
            target = o.receiptRoot + "/" + entry;
          }
        }
        rewriteInPlace(target, "BEFORE");
      });
      ASSERT_FALSE(scans.root().empty());
      o.procRoot = scans.root();
      removed = removeExact(o, identity, true, &error, false);
    });
    EXPECT_FALSE(removed);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(readFile(file), "BEFORE");
    EXPECT_TRUE(privateEntries(o.receiptRoot).empty());
  }
  std::signal(SIGIO, previous);
}

// Without a rename that refuses to replace, a directory that gained an entry
// still finds its way back.
TEST_F(RemoveExact, WithoutNoReplaceRenameANonEmptyDirectoryComesBack) {
  const std::string directory = tree.directory("tmp/session");
  tree.file("tmp/session/late", "x");
  const Identity identity = identityOf(directory);
  std::string error;
  onKernel(true, false, [&] { EXPECT_FALSE(removeExact(options, identity, true, &error, false)); });
  EXPECT_EQ(error, "artifact changed, remained nonempty, or removal was not durable");
  EXPECT_EQ(readFile(tree.at("tmp/session/late")), "x");
  EXPECT_EQ(identityOf(directory).inode, identity.inode);
  EXPECT_TRUE(privateEntries(options.receiptRoot).empty());
}

// Opens by this process count too: the removal's own scans must not open the
// file it holds under a lease, or every removal would refuse itself.
TEST_F(RemoveExact, RemovalUnderALeaseSucceedsWithAndWithoutLeases) {
  for (const bool leases : {true, false}) {
    const std::string file = tree.file("tmp/app.apk", "0123456789");
    std::string error;
    onKernel(leases, true, [&] {
      EXPECT_TRUE(removeExact(options, identityOf(file), true, &error, false)) << error;
    });
    EXPECT_FALSE(exists(file));
  }
}

TEST(ProtectedPath, ProtectsItselfItsContentAndItsContainers) {
  Options options;
  options.protect = {"/data/local/tmp/x/a", "/data/local/tmp/y/"};
  struct Case {
    const char* path;
    bool isProtected;
  };
  const Case cases[] = {
      {"/data/local/tmp/x/a", true},  {"/data/local/tmp/x/a/b", true},
      {"/data/local/tmp/x", true},    {"/data/local/tmp/x/ab", false},
      {"/data/local/tmp/y", false},   {"/data/local/tmp/y/", true},
      {"/data/local/tmp/y/z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(protectedPath(options, c.path), c.isProtected) << c.path;
  EXPECT_FALSE(protectedPath(Options{}, "/data/local/tmp/x"));
}

}  // namespace
}  // namespace device_artifact_lifecycle
