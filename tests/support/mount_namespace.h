#pragma once

#include <memory>
#include <string>

#include "tests/support/helper_process.h"

namespace tarnwick_test {

// A helper process in a mount namespace of its own, as a sandbox or a test
// harness has, that mounts a tmpfs over path there and writes the file "data"
// into it. The mount shows in the helper's mount table only; it goes with the
// helper.
std::unique_ptr<HelperProcess> mountElsewhere(const std::string& path);

// The same with source bound over target in the helper's own namespace.
std::unique_ptr<HelperProcess> bindElsewhere(const std::string& source, const std::string& target);

// What the helper that mountElsewhere started reads from the file "data" in
// its mount over path; empty when it cannot be read.
std::string readThroughHelper(const HelperProcess& helper, const std::string& path);

// source bound over target in the test's own mount namespace for the life of
// the holder, and lazily unmounted again.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

}  // namespace tarnwick_test
