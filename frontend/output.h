#pragma once

#include <string>

namespace tarnwick_frontend {

// Writes text and one newline to standard output, continuing short writes.
// False when they cannot all be written; *error (not null) then holds
// outputFailed's text.
bool printLine(const std::string& text, std::string* error);

// Writes text and one newline to standard error.
void printError(const std::string& text);

// For a write of standard output that failed: stores "write standard output"
// and the system's description of errno in *error (not null), EIO's when
// errno is 0, and returns false.
bool outputFailed(std::string* error);

}  // namespace tarnwick_frontend
