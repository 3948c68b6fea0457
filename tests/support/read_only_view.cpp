#include "tests/support/read_only_view.h"

#include <sys/mount.h>

namespace tarnwick_test {

ReadOnlyView::ReadOnlyView(const std::string& source, const std::string& view) : view_(view) {
  mounted_ = ::mount(source.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // A bind mount takes the source's flags; read-only needs a second step.
  readOnly_ = mounted_ && ::mount(nullptr, view.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                  nullptr) == 0;
}

ReadOnlyView::~ReadOnlyView() {
  if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
}

}  // namespace tarnwick_test
