/*
 * Exercises readAll, readText and writeAll on real files and pipes: the inclusive size limit, the
 * errno a refused read leaves, and transfers disturbed by signals. The two signal tests run the
 * call under test on the main thread and the other pipe end on a helper thread that blocks
 * SIGALRM. Both use the process-wide SIGALRM handler and real-time timer, so they must not
 * overlap, and each puts the previous handler back at its end.
 */
#include "lifecycle/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

TEST(ReadAll, LimitIsInclusive) {
  TempTree tree;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t limit;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", 0, 16, true},
      {"exactly the limit", 16, 16, true},
      {"one over", 17, 16, false},
      {"several read steps", 10000, 10000, true},
      {"several steps, one over", 10001, 10000, false},
  };
  for (const Case& c : cases) {
    const std::string content(c.size, 'z');
    Fd fd(::open(tree.file(c.name, content).c_str(), O_RDONLY | O_CLOEXEC));
    // Starts non-empty so that an accepted read must replace the string; for the empty file,
    // leftover or appended text would fail the comparison.
    std::string read = "stale";
    EXPECT_EQ(readAll(fd.get(), c.limit, &read), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(read, content) << c.name;
    }
  }
}

volatile sig_atomic_t alarms = 0;
void countAlarm(int) {
  alarms = alarms + 1;
}

TEST(ReadAll, RepeatsAReadInterruptedByASignal) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = countAlarm;  // no SA_RESTART: the blocked read fails with EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  alarms = 0;
  struct itimerval timer {};
  // One-shot: the interval stays zero, so a single alarm comes after 20 ms, while the pipe is
  // still empty.
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  std::thread writer([&] {
    // Only the reading thread may take the signal, so that its read is the
    // call that gets interrupted.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    while (alarms == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::write(writeEnd.get(), "late", 4), 4);
    // readAll allows 64 bytes and has 4, so it needs end of file to finish; an open write end
    // would leave it blocked.
    writeEnd.reset();
  });
  std::string content;
  const bool ok = readAll(readEnd.get(), 64, &content);
  writer.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(content, "late");
  EXPECT_GE(alarms, 1);
}

TEST(ReadText, ReadsWholeFilesUpToTheLimit) {
  TempTree tree;
  std::string text = "stale";
  EXPECT_TRUE(readText(tree.file("empty", ""), 4, &text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(readText(tree.file("four", "abcd"), 4, &text));
  EXPECT_EQ(text, "abcd");
  EXPECT_TRUE(readText(tree.file("large", std::string(10000, 'x')), 10000, &text));
  EXPECT_EQ(text, std::string(10000, 'x'));

  // Preset to a different error, so that EFBIG below has to come from this call.
  errno = ENOENT;
  EXPECT_FALSE(readText(tree.file("five", "abcde"), 4, &text));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(readText(tree.at("missing"), 4, &text));
  EXPECT_EQ(errno, ENOENT);
  // The link's target is a regular file that fits the limit, so ELOOP shows that the link itself
  // is refused.
  EXPECT_FALSE(readText(tree.symlink(tree.at("four"), "link"), 4, &text));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(readText(tree.directory("dir"), 4, &text));
  EXPECT_EQ(errno, EISDIR);
}

volatile sig_atomic_t interruptions = 0;
void countInterruption(int) {
  interruptions = interruptions + 1;
}

TEST(WriteAll, CompletesPartialWrites) {
  // A blocking pipe write that a signal interrupts after part of the data
  // went through returns that part; the rest must follow.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  struct sigaction action {
  }, previous{};
  action.sa_handler = countInterruption;
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  std::string content;
  // Running numbers make a lost, repeated or reordered chunk visible, and 4 MiB is far beyond a
  // pipe's default capacity, so the writer has to block.
  for (int i = 0; content.size() < (4u << 20); ++i) content += std::to_string(i) + ",";

  std::string received;
  std::thread reader([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      // Pauses just after each 256 KiB boundary so the pipe fills up. A read adds at most 4096
      // bytes, so it cannot jump the window: from remainder 262143 it lands at 4095 at the
      // furthest.
      if (received.size() % (256 * 1024) < 4096) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  interruptions = 0;
  struct itimerval timer {};
  timer.it_value.tv_usec = 1000;
  timer.it_interval.tv_usec = 1000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const bool written = writeAll(writeEnd.get(), content);
  // A zeroed timer disarms the repeating alarm before the old handler returns; SIGALRM's default
  // action would end the process.
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  // The reader loops until end of file, so this close must precede the join.
  writeEnd.reset();
  reader.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(written);
  EXPECT_GT(interruptions, 0);
  EXPECT_TRUE(received == content);
}

}  // namespace
}  // namespace device_artifact_lifecycle
