/*
 * Holds the path test for artifacts: under decides against options.tmpRoot, and every refusal gets
 * the same text, whatever was wrong with the path.
 */
#include "receipt_cli/managed_path.h"

#include "lifecycle/paths.h"
#include "workspace/fail.h"

namespace tarnwick_receipt {

bool managedPath(const device_artifact_lifecycle::Options& options, const std::string& path,
                 std::string* error) {
  if (device_artifact_lifecycle::under(path, options.tmpRoot)) return true;
  return task_workspace::detail::fail(error,
                                      "artifact path must be a clean path under the tmp root");
}

}  // namespace tarnwick_receipt
