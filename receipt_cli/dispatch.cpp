/*
 * Maps the parsed command word to the function that does the work and turns the outcome into one
 * printed line and an exit status. The three commands that fill a Lease share one signature and
 * pass through leaseCommand; drop has no Lease to hand back and takes its own path. Both paths
 * meet in end, which does all the printing.
 */
#include "receipt_cli/dispatch.h"

#include <string>

#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "lifecycle/receipt_writer.h"
#include "receipt_cli/create.h"
#include "receipt_cli/drop.h"
#include "receipt_cli/phase.h"
#include "receipt_cli/record.h"

namespace tarnwick_receipt {
namespace {

using LeaseCommand = bool (*)(const Request&, Lease*, std::string*);

// error is a copy, so a failed printLine can put its own reason there for printError to report.
int end(bool succeeded, const std::string& json, std::string error) {
  // The record stands even when its answer cannot be printed; the caller
  // still learns that the command did not end as it should.
  if (succeeded && tarnwick_frontend::printLine(json, &error)) {
    return tarnwick_frontend::kExitSuccess;
  }
  tarnwick_frontend::printError(error);
  return tarnwick_frontend::kExitFailure;
}

int leaseCommand(LeaseCommand command, const Request& request) {
  Lease lease;
  std::string error;
  const bool succeeded = command(request, &lease, &error);
  return end(
      succeeded,
      succeeded ? device_artifact_lifecycle::leaseJson(lease.name, lease.receipt) : std::string(),
      error);
}

int drop(const Request& request) {
  std::string error;
  const bool succeeded = dropLease(request, &error);
  return end(succeeded, device_artifact_lifecycle::droppedJson(request.positional.front()), error);
}

}  // namespace

int dispatch(const Request& request) {
  const std::string& command = request.command;
  if (command == "create") return leaseCommand(createArtifact, request);
  if (command == "record") return leaseCommand(recordArtifact, request);
  if (command == "phase") return leaseCommand(changePhase, request);
  // Whatever matches none of the names above runs as drop, so a new command needs its test before
  // this line.
  return drop(request);
}

}  // namespace tarnwick_receipt
