#include "cli/dispatch.h"

#include "cli/historical.h"
#include "cli/output.h"
#include "cli/usage.h"

namespace tarnwick {
namespace {

using device_artifact_lifecycle::Identity;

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
  printLine(inspectionJson(identity));
  return kExitSuccess;
}

int unavailable(const std::string& command) {
  printError(command + " is not available in this build");
  return kExitFailure;
}

}  // namespace

int dispatch(const Invocation& invocation) {
  const std::string& command = invocation.command;
  if (command == "inspect") return inspect(invocation);
  if (command == "reconcile" && invocation.positional.empty()) return unavailable(command);
  if (command == "scan" || command == "apply") return historical(invocation);
  usage();
  return kExitUsage;
}

}  // namespace tarnwick
