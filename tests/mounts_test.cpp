/*
 * Drives the mount table reader from the bottom up: the decoding of octal escapes, the splitting
 * of a line into fields, the collection of mount points and finally the live table of this
 * process. The middle layers read from prepared streams, one kind holding fixed text and another
 * failing part way, so that limits and errors can be produced at will. Points taken before a
 * failure stay in the caller's list, and an error text is written only on failure; the tests seed
 * both to show it.
 */
#include "workspace/mounts.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/support/tmpfs.h"

namespace task_workspace::detail {
namespace {

using tarnwick_test::TempTree;
using tarnwick_test::Tmpfs;

constexpr char kInvalid[] = "invalid mount boundary record";
constexpr char kTooMany[] = "too many mount boundaries";
constexpr char kUnavailable[] = "mount boundaries are unavailable";
// Put into the error string beforehand, so a success that writes to it, even to clear it, is
// noticed.
constexpr char kUntouched[] = "untouched";

using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// One mountinfo line with the given mount point field.
std::string record(const std::string& mountPoint) {
  // The mount point goes in as the fifth field and is not escaped here, so callers write a blank
  // as \040 themselves.
  return "36 35 98:0 /mnt1 " + mountPoint + " rw,noatime master:1 - ext3 /dev/root rw\n";
}

// A stream over content, read back from the start.
Stream streamOf(const std::string& content) {
  Stream stream(std::tmpfile());
  if (!stream) return stream;
  std::fwrite(content.data(), 1, content.size(), stream.get());
  // A stream open for both reading and writing needs a repositioning between the two; this also
  // flushes the text and returns to its start.
  std::rewind(stream.get());
  return stream;
}

// A stream that hands out content once and then fails every read with EIO,
// as a kernel file can when a read goes wrong half way.
Stream failingStreamAfter(const std::string& content) {
  // The state behind the stream. It is allocated on opening and freed by the close callback, so it
  // lasts as long as the stream does.
  struct Source {
    std::string content;
    bool delivered = false;
  };
  cookie_io_functions_t functions{};
  functions.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
    auto* source = static_cast<Source*>(cookie);
    // The second condition covers content that was empty from the start: the very first read then
    // fails.
    if (source->delivered || source->content.empty()) {
      errno = EIO;
      return -1;
    }
    // The reader's buffer may be smaller than the content, so the remainder is kept for the next
    // read. The count is never 0 here, which would mean end of file instead of an error.
    const size_t count = std::min(size, source->content.size());
    std::memcpy(buffer, source->content.data(), count);
    source->content.erase(0, count);
    source->delivered = source->content.empty();
    return static_cast<ssize_t>(count);
  };
  functions.close = [](void* cookie) {
    delete static_cast<Source*>(cookie);
    return 0;
  };
  return Stream(::fopencookie(new Source{content}, "r", functions));
}

TEST(DecodeMountPathTest, DecodesOnlyThreeOctalDigitEscapes) {
  struct Case {
    const char* name;
    std::string field;
    std::string decoded;
  };
  // Decoding is a single pass: \134040 gives a backslash followed by the plain text 040, not a
  // blank. \777 is 511 and keeps 255, \400 is 256 and keeps 0; that expected value needs an
  // explicit length because of its zero byte. Anything short of three octal digits stays as
  // written.
  const Case kCases[] = {
      {"plain path", "/data/local/tmp", "/data/local/tmp"},
      {"space", "/a\\040b", "/a b"},
      {"backslash", "/a\\134b", "/a\\b"},
      {"tab and line feed", "\\011\\012", "\t\n"},
      {"escaped backslash is decoded once", "\\134040", "\\040"},
      {"escape at the very end", "/a\\040", "/a "},
      {"value kept to its low 8 bits", "\\777\\400", std::string("\xff\0", 2)},
      {"backslash before 8", "/a\\8bc", "/a\\8bc"},
      {"8 among the digits", "/a\\048x", "/a\\048x"},
      {"two digits at the end", "/a\\04", "/a\\04"},
      {"backslash at the end", "/a\\", "/a\\"},
      {"backslash alone", "\\", "\\"},
      {"empty field", "", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(decodeMountPath(c.field), c.decoded) << c.name;
}

// The fields the mount rules use: device, root and mount point, raw, and
// whatever follows the mount point.
TEST(ReadMountTableTest, HandsOverDeviceRootPointAndTheRest) {
  struct Case {
    const char* name;
    std::string line;
    const char* device;
    const char* root;
    const char* point;
    const char* rest;
  };
  // The mount point is handed over still escaped, and the rest keeps its line feed if the line has
  // one.
  const Case kCases[] = {
      {"a file system's own root", "21 1 0:20 / /proc rw,relatime - proc proc rw,hidepid=2\n",
       "0:20", "/", "/proc", "rw,relatime - proc proc rw,hidepid=2\n"},
      {"a bind mount of a directory", "40 27 254:0 /tmp/out /srv/box\\040out rw - ext4 /dev/vda rw",
       "254:0", "/tmp/out", "/srv/box\\040out", "rw - ext4 /dev/vda rw"},
      {"nothing behind the mount point", "1 2 3:4 /r /p ", "3:4", "/r", "/p", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Stream table = streamOf(c.line);
    ASSERT_TRUE(table);
    // The fields are copied during the callback, so the comparison does not depend on what they
    // refer to after the read.
    std::vector<std::vector<std::string>> seen;
    ASSERT_TRUE(task_workspace::detail::readMountTable(
        table.get(), nullptr, [&](const task_workspace::detail::MountFields& fields) {
          seen.push_back({std::string(fields.device), std::string(fields.root),
                          std::string(fields.point), std::string(fields.rest)});
        }));
    const std::vector<std::vector<std::string>> expected = {{c.device, c.root, c.point, c.rest}};
    EXPECT_EQ(seen, expected);
  }
}

TEST(ReadMountPointsTest, TakesTheFifthFieldOfEveryLine) {
  struct Case {
    const char* name;
    std::string table;
    const char* text;  // null on success
    std::vector<std::string> added;
  };
  // A record needs five spaces, the fifth ending the mount point. Two spaces after the fourth
  // field therefore make an empty mount point, which is accepted, while a line with four spaces is
  // invalid. Reading stops at the first bad line: in the empty line case /b is not added.
  const Case kCases[] = {
      {"one record", record("/"), nullptr, {"/"}},
      {"records in file order, duplicates kept",
       record("/data") + record("/") + record("/data"),
       nullptr,
       {"/data", "/", "/data"}},
      {"escaped mount point", record("/mnt/with\\040space"), nullptr, {"/mnt/with space"}},
      {"last line without line feed", record("/a") + "1 2 3:4 / /b rw", nullptr, {"/a", "/b"}},
      {"five spaces are enough", "1 2 3 4 /a ", nullptr, {"/a"}},
      {"empty mount point field", "1 2 3 4  rest\n", nullptr, {""}},
      {"line with four spaces after good lines",
       record("/a") + record("/b") + "1 2 3:4 / /c\n",
       kInvalid,
       {"/a", "/b"}},
      {"empty line", record("/a") + "\n" + record("/b"), kInvalid, {"/a"}},
      {"empty table", "", kUnavailable, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without an error pointer the result and the points must come out the same.
    for (const bool withError : {true, false}) {
      const Stream table = streamOf(c.table);
      ASSERT_TRUE(table);
      // An entry already present must survive, on failure too, since points are appended.
      std::vector<std::string> points = {"kept"};
      std::string error = kUntouched;
      EXPECT_EQ(readMountPoints(table.get(), &points, withError ? &error : nullptr),
                c.text == nullptr);
      EXPECT_EQ(error, c.text != nullptr && withError ? c.text : kUntouched);
      std::vector<std::string> expected = {"kept"};
      expected.insert(expected.end(), c.added.begin(), c.added.end());
      EXPECT_EQ(points, expected);
    }
  }
}

TEST(ReadMountPointsTest, TakesAtMost16384Records) {
  std::string table;
  for (std::size_t i = 0; i < kMaxMountRecords; ++i) table += record("/m" + std::to_string(i));
  struct Case {
    const char* name;
    std::string table;
    const char* text;
  };
  // The limit comes before the check of the line: a malformed line after 16384 records is reported
  // as one too many, not as invalid.
  const Case kCases[] = {
      {"16384 records", table, nullptr},
      {"16385 records", table + record("/extra"), kTooMany},
      {"16384 records and a bad line", table + "bad line\n", kTooMany},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Stream stream = streamOf(c.table);
    ASSERT_TRUE(stream);
    std::vector<std::string> points;
    std::string error = kUntouched;
    EXPECT_EQ(readMountPoints(stream.get(), &points, &error), c.text == nullptr);
    EXPECT_EQ(error, c.text != nullptr ? c.text : kUntouched);
    // Stops the test on a wrong count, as back() must not be called on an empty vector. Counting
    // from 0, the last record taken is /m16383.
    ASSERT_EQ(points.size(), kMaxMountRecords);
    EXPECT_EQ(points.back(), "/m16383");
  }
}

TEST(ReadMountPointsTest, ReportsReadErrors) {
  const std::string readError = std::string("read mount boundaries: ") + std::strerror(EIO);
  struct Case {
    const char* name;
    std::string delivered;
    std::string text;
    std::vector<std::string> points;
  };
  const Case kCases[] = {
      {"error after a record", record("/a"), readError, {"/a"}},
      {"error after a partial line", record("/a") + "1 2 3", readError, {"/a"}},
      // With no record taken the table counts as unavailable, whatever the cause.
      {"error before any record", "", kUnavailable, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Stream stream = failingStreamAfter(c.delivered);
    ASSERT_TRUE(stream);
    std::vector<std::string> points;
    std::string error;
    EXPECT_FALSE(readMountPoints(stream.get(), &points, &error));
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(points, c.points);
  }
}

TEST(MountPointsTest, ReadsTheProcessMountTable) {
  TempTree tree;
  // A blank in the name shows that the real table's escaping is undone.
  const std::string mountPath = tree.directory("with space");
  std::vector<std::string> points;
  std::string error = kUntouched;
  {
    // The mount lasts until the end of this block, which lets the check below see it gone.
    const Tmpfs mount(mountPath);
    ASSERT_TRUE(mount.mounted()) << std::strerror(errno);
    ASSERT_TRUE(mountPoints(&points, &error)) << error;
    EXPECT_EQ(error, kUntouched);
    EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
    EXPECT_NE(std::find(points.begin(), points.end(), mountPath), points.end());

    // A second call appends the same mount points again.
    const std::size_t first = points.size();
    ASSERT_TRUE(mountPoints(&points, &error)) << error;
    // The comparison below reads 2 * first entries, so the size has to be right before it runs.
    ASSERT_EQ(points.size(), 2 * first);
    EXPECT_TRUE(std::equal(points.begin(), points.begin() + first, points.begin() + first));
  }
  std::vector<std::string> after;
  // Starts from an empty list, because the earlier one still holds the mount point.
  ASSERT_TRUE(mountPoints(&after, nullptr));
  EXPECT_EQ(std::find(after.begin(), after.end(), mountPath), after.end());
}

}  // namespace
}  // namespace task_workspace::detail
