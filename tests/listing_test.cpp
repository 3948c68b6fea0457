#include "lifecycle/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "tests/support/temp_tree.h"
#include "workspace/fd.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;
using task_workspace::detail::Fd;

// Every name of the directory at path, each exactly once, read through a
// buffer of size bytes.
std::multiset<std::string> names(const std::string& path, std::size_t size) {
  const Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_GE(directory.get(), 0);
  alignas(8) char buffer[4096];
  Listing listing(directory.get(), buffer, size);
  std::multiset<std::string> result;
  while (const char* name = listing.next()) result.insert(name);
  EXPECT_EQ(errno, 0);
  return result;
}

TEST(Listing, GivesEveryNameOnceWhateverTheBufferSize) {
  TempTree tree;
  std::multiset<std::string> expected = {".", ".."};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "entry-" + std::to_string(i) + std::string(i % 7 * 35, 'x');
    tree.file(name, "");
    expected.insert(name);
  }
  // 280 bytes hold one entry of the longest name; a batch then ends at
  // every entry or two.
  for (const std::size_t size : {std::size_t{280}, std::size_t{333}, std::size_t{4096}}) {
    EXPECT_EQ(names(tree.path(), size), expected) << size;
  }
}

TEST(Listing, ReportsReadErrors) {
  TempTree tree;
  const Fd file(::open(tree.file("plain", "").c_str(), O_RDONLY | O_CLOEXEC));
  alignas(8) char buffer[512];
  Listing listing(file.get(), buffer, sizeof buffer);
  EXPECT_EQ(listing.next(), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace device_artifact_lifecycle
