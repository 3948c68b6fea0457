/*
 * Routes the parsed command word to its handler, whose result becomes the exit status. Inspection
 * prints its own outcome, while reconciliation leaves that to endPass. Words that match no branch
 * get the usage text and the usage status.
 */
#include "cli/dispatch.h"

#include "cli/end_pass.h"
#include "cli/historical.h"
#include "cli/usage.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"

namespace tarnwick {
namespace {

using device_artifact_lifecycle::Identity;
using tarnwick_frontend::kExitFailure;
using tarnwick_frontend::kExitSuccess;
using tarnwick_frontend::printError;

int inspect(const Invocation& invocation) {
  std::string error;
  if (invocation.positional.empty()) {
    printError(error);
    return kExitFailure;
  }
  Identity identity;
  if (!device_artifact_lifecycle::inspectIdentity(invocation.positional, &identity,
                                                  invocation.options.maxBytes, &error)) {
    printError(error);
    return kExitFailure;
  }
  // Output that cannot be written counts as failure even though the inspection succeeded.
  if (!tarnwick_frontend::printLine(device_artifact_lifecycle::inspectionJson(identity), &error)) {
    printError(error);
    return kExitFailure;
  }
  return kExitSuccess;
}

int reconcile(const Invocation& invocation) {
  device_artifact_lifecycle::Report report;
  std::string error;
  const bool succeeded =
      device_artifact_lifecycle::reconcileOwnedArtifacts(invocation.options, &report, &error);
  // Reached on failure too, so endPass receives the report along with the error.
  return endPass(succeeded, report, error, true);
}

}  // namespace

int dispatch(const Invocation& invocation) {
  const std::string& command = invocation.command;
  if (command == "inspect") return inspect(invocation);
  // With a positional argument, as in "reconcile x", this does not match and control falls through
  // to usage.
  if (command == "reconcile" && invocation.positional.empty()) return reconcile(invocation);
  if (command == "scan" || command == "apply") return historical(invocation);
  usage();
  return tarnwick_frontend::kExitUsage;
}

}  // namespace tarnwick
