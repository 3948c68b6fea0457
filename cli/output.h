#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick {

// The inspect output: a one-entry manifest array holding the identity with
// empty evidence, not retired. Like every output it is valid UTF-8: a byte
// of the path that is not part of a valid UTF-8 sequence is written as
// "\udc" and its two lowercase hexadecimal digits.
std::string inspectionJson(const device_artifact_lifecycle::Identity& identity);

// Writes text and one newline to standard output, continuing short writes.
// False when they cannot all be written; *error (not null) then holds
// "write standard output" and the system's description of the failure.
bool printLine(const std::string& text, std::string* error);

// Writes the report's JSON text and one newline to standard output as it is
// formed; false and *error as for printLine when it cannot all be written.
bool printReport(const device_artifact_lifecycle::Report& report, std::string* error);

// Writes text and one newline to standard error.
void printError(const std::string& text);

}  // namespace tarnwick
