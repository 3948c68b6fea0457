/*
 * Gives a test a private directory under /tmp, fills it with files, directories and links, and
 * removes it again with the holder. Creation functions turn a relative name into a full path,
 * throw if they fail and return that path. Parent directories must already exist, since none are
 * created on the way.
 */
#include "tests/support/temp_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick_test {
namespace {

// The walk visits entries before their directory, so rmdir finds it emptied. Returning 0 keeps the
// walk going even when a removal fails.
int removeEntry(const char* path, const struct stat* status, int, struct FTW*) {
  if (S_ISDIR(status->st_mode)) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
  return 0;
}

}  // namespace

TempTree::TempTree() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/tarnwick-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempTree::~TempTree() {
  ::nftw(path_.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string TempTree::at(const std::string& relative) const {
  return path_ + "/" + relative;
}

std::string TempTree::file(const std::string& relative, const std::string& content,
                           mode_t mode) const {
  const std::string path = at(relative);
  ::unlink(path.c_str());
  // With the old name unlinked, O_EXCL ensures a new file, so an existing link is replaced and not
  // written through. The fchmod below restores mode bits that the umask removed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (!content.empty() &&
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return path;
}

std::string TempTree::directory(const std::string& relative, mode_t mode) const {
  const std::string path = at(relative);
  // Unlike file, this does not replace an existing entry: mkdir fails and the call throws.
  if (::mkdir(path.c_str(), mode) != 0) throw std::runtime_error("cannot create " + path);
  ::chmod(path.c_str(), mode);
  return path;
}

std::string TempTree::symlink(const std::string& target, const std::string& relative) const {
  const std::string path = at(relative);
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot link " + path);
  }
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that is missing or empty gives an empty string either way.
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a dangling link exists.
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace tarnwick_test
