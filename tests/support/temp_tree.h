#pragma once

#include <sys/types.h>

#include <string>

namespace tarnwick_test {

// A private temporary directory under /tmp, removed with everything in it
// when the holder goes out of scope. Removal stays on the directory's own
// file system, so a mount a test forgot to undo is never reached into.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // The absolute path of a relative name inside the tree.
  std::string at(const std::string& relative) const;

  // Creates (or replaces) a file with content and mode; returns its path.
  std::string file(const std::string& relative, const std::string& content,
                   mode_t mode = 0600) const;
  // Creates a directory with mode; returns its path.
  std::string directory(const std::string& relative, mode_t mode = 0700) const;
  // Creates a symbolic link at relative pointing to target; returns its path.
  std::string symlink(const std::string& target, const std::string& relative) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// True when something (of any type, links not followed) exists at path.
bool exists(const std::string& path);

}  // namespace tarnwick_test
