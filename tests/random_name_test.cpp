/*
 * Checks how random entry names are made: a prefix, a dash and characters picked from an alphabet
 * by random bytes. The mapping from bytes to characters is tested with fixed bytes, and the
 * reading of bytes with sources that deliver them in pieces, end early, fail or are interrupted by
 * a signal. Sources are passed in as descriptors, so a test decides exactly what each read
 * returns. Only the first test draws from the real source.
 */
#include "workspace/random_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/descriptors.h"
#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace task_workspace::detail {
namespace {

using tarnwick_test::openDescriptors;
using tarnwick_test::TempTree;

constexpr char kReadFailure[] = "read workspace randomness";
constexpr char kUntouched[] = "untouched";
// A tenth of a second, as usleep counts microseconds.
constexpr useconds_t kChildPause = 100000;

std::string withSystemText(const char* text, int error) {
  return std::string(text) + ": " + std::strerror(error);
}

// A random source that hands out one message per read: each piece arrives
// in a read of its own, which makes short reads certain. The source ends
// once all pieces are read.
Fd sourceOf(const std::vector<std::string>& pieces) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return Fd();
  // The writing end closes when this function returns. The pieces already queued stay readable,
  // and after them the reader sees the end of the source instead of waiting for more. A failure
  // here returns an empty Fd, whose descriptor is negative.
  Fd reader(ends[0]);
  const Fd writer(ends[1]);
  for (const std::string& piece : pieces) {
    if (::write(writer.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      return Fd();
    }
  }
  return reader;
}

TEST(RandomNameTest, DrawsPrefixDashAndSixAlphabetCharacters) {
  struct Case {
    const char* prefix;
    std::size_t length;
  };
  // The length is the prefix, one dash and six characters: 4 + 1 + 6 = 11 for "reap" and 5 + 1 + 6
  // = 12 for "write".
  for (const Case c : {Case{"reap", 11}, Case{"write", 12}}) {
    SCOPED_TRACE(c.prefix);
    std::string name = "old";
    std::string error = kUntouched;
    // The count is taken before and after the draw, so a random source left open by randomName
    // would show.
    const std::size_t before = openDescriptors();
    ASSERT_TRUE(randomName(c.prefix, &name, &error)) << error;
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(error, kUntouched);
    ASSERT_EQ(name.size(), c.length);
    const std::string head = std::string(c.prefix) + "-";
    EXPECT_EQ(name.compare(0, head.size(), head), 0);
    EXPECT_EQ(name.find_first_not_of(alphabet, head.size()), std::string::npos) << name;

    std::string other;
    ASSERT_TRUE(randomName(c.prefix, &other, nullptr));
    // Two draws of six characters from 62 are equal only about once in 57 billion runs, so equal
    // names mean that the source is not random.
    EXPECT_NE(other, name);
  }
}

TEST(RandomNameTest, ByteValueSelectsAlphabetPositionModulo62) {
  struct Case {
    unsigned char byte;
    char character;
  };
  // The values sit at the edges of the three alphabet ranges and of the wrap: 61 is the last
  // position, '9', and 62 starts again at 'A'. The highest byte gives 255 - 4 * 62 = 7, which is
  // 'H'.
  const Case kCases[] = {
      {0, 'A'},  {7, 'H'},  {8, 'I'},  {25, 'Z'}, {26, 'a'},
      {51, 'z'}, {52, '0'}, {61, '9'}, {62, 'A'}, {255, 'H'},
  };
  for (const Case& c : kCases) {
    RandomBytes bytes;
    bytes.fill(c.byte);
    EXPECT_EQ(nameFromBytes("reap", bytes), "reap-" + std::string(kRandomNameBytes, c.character))
        << static_cast<int>(c.byte);
  }
  EXPECT_EQ(nameFromBytes("write", {0, 1, 2, 61, 62, 255}), "write-ABC9AH");
}

TEST(RandomNameTest, ShortReadsGiveTheSameNameAsOneRead) {
  // The length is given explicitly because the first byte is NUL, which would otherwise end the
  // string at once. The bytes are 0, 61, 62, 255, 16 and 128, and modulo 62 they become 0, 61, 0,
  // 7, 16 and 4, hence "A9AHQE" below.
  const std::string bytes("\x00\x3d\x3e\xff\x10\x80", kRandomNameBytes);
  const std::vector<std::vector<std::string>> deliveries = {
      {bytes},
      {bytes.substr(0, 1), bytes.substr(1, 2), bytes.substr(3, 1), bytes.substr(4)},
      {bytes.substr(0, 1), bytes.substr(1, 1), bytes.substr(2, 1), bytes.substr(3, 1),
       bytes.substr(4, 1), bytes.substr(5, 1)},
  };
  for (const auto& pieces : deliveries) {
    SCOPED_TRACE(pieces.size());
    const Fd source = sourceOf(pieces);
    ASSERT_GE(source.get(), 0);
    std::string name;
    std::string error;
    ASSERT_TRUE(randomNameFrom(source.get(), "reap", &name, &error)) << error;
    EXPECT_EQ(name, "reap-A9AHQE");
  }
}

TEST(RandomNameTest, FailureLeavesTheNameUnchanged) {
  TempTree tree;
  const Fd directory(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    const char* name;
    Fd source;
    int error;
  };
  // A source that ends early has no system error of its own and is reported as EIO. The directory
  // and the closed descriptor keep the error that read itself gives.
  Case cases[] = {
      {"source without bytes", sourceOf({}), EIO},
      {"source ending after three bytes", sourceOf({"ab", "c"}), EIO},
      {"source ending after five bytes", sourceOf({"abcde"}), EIO},
      {"unreadable source", Fd(::dup(directory.get())), EISDIR},
      {"closed source", Fd(), EBADF},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "unchanged";
    std::string error;
    errno = 0;
    EXPECT_FALSE(randomNameFrom(c.source.get(), "write", &name, &error));
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(error, withSystemText(kReadFailure, c.error));
    EXPECT_EQ(name, "unchanged");
    // The error text is optional, and a null pointer must not change the outcome.
    EXPECT_FALSE(randomNameFrom(c.source.get(), "write", &name, nullptr));
    EXPECT_EQ(name, "unchanged");
  }
}

// A signal handler may portably write only an object of this kind (or a lock-free atomic).
volatile std::sig_atomic_t interruptions = 0;

void countInterruption(int) {
  interruptions = interruptions + 1;
}

TEST(RandomNameTest, InterruptedReadIsRepeated) {
  // Without SA_RESTART the signal makes the blocked read fail with EINTR.
  struct sigaction action {};
  action.sa_handler = countInterruption;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  // Taken before the fork, so that the child signals the test process itself.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(kChildPause);
    ::kill(parent, SIGUSR1);
    ::usleep(kChildPause);
    // The first pause lets the parent block in its read before the signal comes, and the second
    // lets it start the repeated read before the bytes arrive. The child leaves through _exit, so
    // it runs none of the test program's cleanup.
    const ssize_t written = ::write(writer.get(), "\x01\x02\x03\x04\x05\x06", kRandomNameBytes);
    ::_exit(written == static_cast<ssize_t>(kRandomNameBytes) ? 0 : 1);
  }
  // The parent must give up its own writing end. Otherwise a child that died before writing would
  // leave the read below waiting for ever instead of ending it.
  writer.reset();
  std::string name;
  std::string error;
  // The result is kept and checked only after the child is reaped and the old signal handler is
  // back, so a failure leaves neither behind.
  const bool drawn = randomNameFrom(reader.get(), "reap", &name, &error);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(drawn) << error;
  EXPECT_EQ(name, "reap-BCDEFG");
  EXPECT_EQ(interruptions, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace task_workspace::detail
