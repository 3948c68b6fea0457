#include <sys/stat.h>

#include "frontend/exit_status.h"
#include "receipt_cli/arguments.h"
#include "receipt_cli/dispatch.h"
#include "receipt_cli/usage.h"

namespace {

// Records, their temporaries and creation aliases are made with exactly
// 0600, which a umask must not narrow: an alias of another mode is never
// removed by the reconcile pass.
constexpr mode_t kPrivateUmask = 077;

}  // namespace

int main(int argc, char** argv) {
  ::umask(kPrivateUmask);
  tarnwick_receipt::Request request;
  if (!tarnwick_receipt::parseRequest(argc, argv, &request)) {
    tarnwick_receipt::usage();
    return tarnwick_frontend::kExitUsage;
  }
  return tarnwick_receipt::dispatch(request);
}
