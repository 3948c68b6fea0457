/*
 * Assembles a classic BPF program from the two feature flags and attaches it to a fresh thread
 * before the test body runs there. The program is a header that checks the architecture, one block
 * for each feature to hide, and a final allow. A call that no block refuses reaches the kernel
 * unchanged.
 */
#include "tests/support/kernel_features.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarnwick_test {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

constexpr unsigned kRenameNoReplace = 1;

// The low half of a 64-bit system call argument (little-endian).
constexpr unsigned argument(unsigned index) {
  // The arguments start at byte 16 of seccomp_data, so index 1 gives offset 24 and index 4 gives
  // 48.
  return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * index);
}

sock_filter statement(unsigned short code, unsigned value) {
  return BPF_STMT(code, value);
}

// yes and no are the numbers of instructions to skip when the test holds or fails; 0 goes on with
// the next one.
sock_filter jump(unsigned short code, unsigned value, unsigned char yes, unsigned char no) {
  return BPF_JUMP(code, value, yes, no);
}

const sock_filter kAllow = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
const sock_filter kRefuse = statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL);

// Refuses system call number when its argument (low half) matches value:
// equal to it, or with any of its bits set.
void refuseWhen(std::vector<sock_filter>* program, long number, unsigned index, unsigned short test,
                unsigned value) {
  // Each block loads the call number afresh, because the block before may have left an argument in
  // the accumulator.
  program->push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // Another call number skips the three instructions left in this block and lands on whatever
  // follows it.
  program->push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3));
  program->push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(index)));
  program->push_back(jump(BPF_JMP | test | BPF_K, value, 0, 1));
  program->push_back(kRefuse);
}

bool installFilter(bool leases, bool noReplace) {
  std::vector<sock_filter> program;
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // System call numbers differ between architectures, so a call made under a foreign one is
  // allowed before any number is compared.
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  program.push_back(kAllow);
  if (!leases) refuseWhen(&program, SYS_fcntl, 1, BPF_JEQ, F_SETLEASE);
  // JSET tests bits, so the flag is caught in combination too: flags 5 has bit 1 set and is
  // refused.
  if (!noReplace) refuseWhen(&program, SYS_renameat2, 4, BPF_JSET, kRenameNoReplace);
  program.push_back(kAllow);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without a thread-synchronisation flag the filter applies to the calling
  // thread only, and ends with it.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

bool runOnKernel(bool leases, bool noReplace, const std::function<void()>& body) {
  // The worker writes this and the caller reads it only after join, so it needs no lock.
  bool installed = false;
  std::thread worker([&] {
    installed = installFilter(leases, noReplace);
    if (installed) body();
  });
  worker.join();
  return installed;
}

}  // namespace tarnwick_test
