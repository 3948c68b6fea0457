#include "cli/end_pass.h"

#include "cli/dispatch.h"
#include "cli/output.h"

namespace tarnwick {

int endPass(bool succeeded, const device_artifact_lifecycle::Report& report,
            const std::string& error, bool settleRequired) {
  // A failed pass still shows the rows it added before it stopped.
  device_artifact_lifecycle::printReport(report, stdout);
  if (!succeeded) {
    printError(error);
    return kExitFailure;
  }
  if (settleRequired && !report.complete) return kExitIncomplete;
  return kExitSuccess;
}

}  // namespace tarnwick
