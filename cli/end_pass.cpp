#include "cli/end_pass.h"

#include <cerrno>

#include "frontend/exit_status.h"
#include "frontend/output.h"

namespace tarnwick {
namespace {

using tarnwick_frontend::printError;

// Writes the report's JSON text and one newline to standard output as it is
// formed; false with outputFailed's text when it cannot all be written.
bool printReport(const device_artifact_lifecycle::Report& report, std::string* error) {
  errno = 0;
  return device_artifact_lifecycle::printReport(report, stdout) ||
         tarnwick_frontend::outputFailed(error);
}

}  // namespace

int endPass(bool succeeded, const device_artifact_lifecycle::Report& report,
            const std::string& error, bool settleRequired) {
  // A failed pass still shows the rows it added before it stopped.
  std::string outputError;
  const bool printed = printReport(report, &outputError);
  if (!succeeded) {
    printError(error);
    return tarnwick_frontend::kExitFailure;
  }
  // A report that nobody received settles nothing for the caller, whatever
  // the pass itself did.
  if (!printed) {
    printError(outputError);
    return tarnwick_frontend::kExitFailure;
  }
  if (settleRequired && !report.complete) return tarnwick_frontend::kExitIncomplete;
  return tarnwick_frontend::kExitSuccess;
}

}  // namespace tarnwick
