#pragma once

#include <string>

namespace tarnwick_test {

// A read-only bind mount of source at view (an existing directory) for the
// life of the holder; the holder unmounts it. Through the view a directory
// can be read but no entry of it created or removed, while source itself
// stays writable.
class ReadOnlyView {
 public:
  ReadOnlyView(const std::string& source, const std::string& view);
  ~ReadOnlyView();
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  // True when the view is mounted and read-only.
  bool ready() const { return readOnly_; }

 private:
  std::string view_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

}  // namespace tarnwick_test
