/*
 * Reads the manifest first and hands its entries to one reconcileHistorical pass; endPass then
 * prints the report and picks the exit status.
 */
#include "cli/historical.h"

#include <string>
#include <vector>

#include "cli/end_pass.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"

namespace tarnwick {
namespace {

using device_artifact_lifecycle::ManifestEntry;
using device_artifact_lifecycle::readManifest;
using device_artifact_lifecycle::reconcileHistorical;
using device_artifact_lifecycle::Report;

}  // namespace

int historical(const Invocation& invocation) {
  const bool apply = invocation.command == "apply";
  Report report;
  std::vector<ManifestEntry> entries;
  std::string error;

  const std::string& manifest = invocation.positional;
  // With no manifest name, scan goes on with no entries, while apply stops with error still empty;
  // the message below relies on that to tell a missing manifest from an unreadable one.
  const bool manifestRead =
      manifest.empty() ? !apply
                       : readManifest(manifest, &entries, invocation.options.maxEntries, &error);
  if (!manifestRead) {
    tarnwick_frontend::printError(error.empty() ? "apply requires an exact manifest" : error);
    return tarnwick_frontend::kExitUsage;
  }

  const bool succeeded = reconcileHistorical(invocation.options, entries, apply, &report, &error);
  // The last argument is settleRequired: an incomplete report ends apply with 2 but scan with 0.
  return endPass(succeeded, report, error, apply);
}

}  // namespace tarnwick
