#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick {

// The inspect output: a one-entry manifest array holding the identity with
// empty evidence, not retired.
std::string inspectionJson(const device_artifact_lifecycle::Identity& identity);

// Writes text and one newline to standard output.
void printLine(const std::string& text);

// Writes text and one newline to standard error.
void printError(const std::string& text);

}  // namespace tarnwick
