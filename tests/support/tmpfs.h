#pragma once

#include <string>

namespace tarnwick_test {

// A tmpfs mounted over a directory for the life of the holder and unmounted
// again (lazily, so a busy mount cannot outlive the test).
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& path);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace tarnwick_test
