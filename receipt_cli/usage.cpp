#include "receipt_cli/usage.h"

#include <cstdio>
#include <string>

#include "receipt_cli/arguments.h"

namespace tarnwick_receipt {

void usage() {
  const std::string text =
      "usage: tarnwick-receipt create PATH --owner PID [--mode OCTAL] [--reference TEXT] "
      "[--receipt-root PATH] [--tmp-root PATH]\n"
      "       tarnwick-receipt record PATH --owner PID [--phase PHASE] [--reference TEXT] "
      "[--receipt-root PATH] [--tmp-root PATH]\n"
      "       tarnwick-receipt phase LEASE PHASE [--receipt-root PATH] [--tmp-root PATH]\n"
      "       tarnwick-receipt drop LEASE [--receipt-root PATH]\n"
      "Every command also takes [--lock-wait SECONDS]: while a cleanup holds the receipt root's\n"
      "lock, wait up to that long for it (default " +
      std::to_string(kDefaultLockWait) + ", 1 to " + std::to_string(kMaxLockWait) +
      ") instead of failing at once.\n"
      "create reads the artifact's content from standard input. PHASE is writing, ready,\n"
      "pm_active, pm_finished or recovery.\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace tarnwick_receipt
