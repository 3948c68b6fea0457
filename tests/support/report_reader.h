#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick_test {

// Reads what a cleanup command printed on standard output: one report object
// followed by exactly one newline. False for anything else, so that a test
// also catches a missing or doubled newline and a second object.
bool readReport(const std::string& out, device_artifact_lifecycle::Report* report);

// The row about path, or null when the report has none.
const device_artifact_lifecycle::Item* rowFor(const device_artifact_lifecycle::Report& report,
                                              const std::string& path);

}  // namespace tarnwick_test
