#include "cli/usage.h"

#include <cstdio>

namespace tarnwick {

void usage() {
  std::fputs(
      "usage: tarnwick inspect PATH | scan [MANIFEST] | apply MANIFEST | reconcile\n"
      "       [--tmp-root PATH] [--receipt-root PATH] [--protect PATH] [--max-entries N] "
      "[--max-bytes N]\n"
      "       [--kernel-proof]\n",
      stderr);
}

}  // namespace tarnwick
