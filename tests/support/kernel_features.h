#pragma once

#include <functional>

namespace tarnwick_test {

// Runs body on a thread of its own on which the kernel behaves as one
// without write leases (leases clear: fcntl F_SETLEASE fails with EINVAL)
// and without renames that refuse to replace (noReplace clear: renameat2
// with RENAME_NOREPLACE fails with EINVAL), through a seccomp filter on that
// thread alone; the calling thread and every other keep the real kernel.
// False, without running body, when the filter cannot be installed.
bool runOnKernel(bool leases, bool noReplace, const std::function<void()>& body);

}  // namespace tarnwick_test
