#include "cli/end_pass.h"

#include "cli/dispatch.h"
#include "cli/output.h"

namespace tarnwick {

int endPass(bool succeeded, const device_artifact_lifecycle::Report& report,
            const std::string& error, bool settleRequired) {
  // A failed pass still shows the rows it added before it stopped.
  std::string outputError;
  const bool printed = printReport(report, &outputError);
  if (!succeeded) {
    printError(error);
    return kExitFailure;
  }
  // A report that nobody received settles nothing for the caller, whatever
  // the pass itself did.
  if (!printed) {
    printError(outputError);
    return kExitFailure;
  }
  if (settleRequired && !report.complete) return kExitIncomplete;
  return kExitSuccess;
}

}  // namespace tarnwick
