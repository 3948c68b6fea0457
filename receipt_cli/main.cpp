#include <sys/stat.h>

#include <string>

#include "frontend/conventions.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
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
  int status = 0;
  if (tarnwick_frontend::conventionalRequest(argc, argv, "tarnwick-receipt",
                                             tarnwick_receipt::help(), &status)) {
    return status;
  }
  tarnwick_receipt::Request request;
  std::string problem;
  if (!tarnwick_receipt::parseRequest(argc, argv, &request, &problem)) {
    if (problem.empty()) {
      tarnwick_receipt::usage();
    } else {
      tarnwick_frontend::printError(problem);
    }
    return tarnwick_frontend::kExitUsage;
  }
  return tarnwick_receipt::dispatch(request);
}
