/*
 * Exercises a bounded wait for the workspace lock. serialize takes the lock at once or fails, and
 * the lock lasts as long as the descriptor it returns, so a test controls the holder through an
 * Fd. serializeWithin then has to succeed after the release, give up at its bound, or fail
 * immediately when waiting cannot help.
 */
#include "workspace/lock_wait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/temp_tree.h"
#include "workspace/fd.h"
#include "workspace/root.h"

namespace task_workspace::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tarnwick_test::TempTree;

// Built with strerror, so the expected text follows the wording of the C library in use.
const std::string kHeld = std::string("lock workspace root: ") + std::strerror(EWOULDBLOCK);

class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.reset(openRoot(tree_.directory("root"), false, nullptr));
    ASSERT_GE(root_.get(), 0);
  }

  TempTree tree_;
  Fd root_;
};

TEST_F(LockWaitTest, TakesTheLockOnceTheHolderLetsGo) {
  Fd holder(serialize(root_.get(), nullptr));
  ASSERT_GE(holder.get(), 0);
  constexpr milliseconds kHeldFor{300};
  std::thread release([&] {
    std::this_thread::sleep_for(kHeldFor);
    holder.reset();
  });
  const auto begin = steady_clock::now();
  std::string error;
  Fd taken(serializeWithin(root_.get(), std::chrono::seconds(30), &error));
  const auto waited = steady_clock::now() - begin;
  // The thread resets holder by reference, so it must end before holder goes out of scope.
  release.join();
  EXPECT_GE(taken.get(), 0) << error;
  EXPECT_GE(waited, kHeldFor);
  // Held now: nobody else gets it, at once.
  EXPECT_EQ(serialize(root_.get(), nullptr), -1);
}

TEST_F(LockWaitTest, GivesUpWithTheLockTextOnceTheBoundHasPassed) {
  Fd holder(serialize(root_.get(), nullptr));
  ASSERT_GE(holder.get(), 0);
  constexpr milliseconds kBound{200};
  // A bound of zero must fail with the same errno and text as a wait that ran out.
  for (const milliseconds bound : {milliseconds(0), kBound}) {
    const auto begin = steady_clock::now();
    std::string error;
    // Cleared so that EWOULDBLOCK below can come only from this call.
    errno = 0;
    EXPECT_EQ(serializeWithin(root_.get(), bound, &error), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_GE(steady_clock::now() - begin, bound);
    EXPECT_EQ(error, kHeld);
  }
}

TEST_F(LockWaitTest, AnUnsafeLockFileFailsWithoutWaiting) {
  // Mode 0644 is what the lock check refuses.
  tree_.file("root/.reclaim.lock", "", 0644);
  // A wait for the whole bound would outlast the test's own limit.
  std::string error;
  const auto begin = steady_clock::now();
  EXPECT_EQ(serializeWithin(root_.get(), std::chrono::hours(1), &error), -1);
  EXPECT_LT(steady_clock::now() - begin, std::chrono::minutes(1));
  EXPECT_EQ(error, "unsafe workspace serialization lock");
}

}  // namespace
}  // namespace task_workspace::detail
