#pragma once

#include <string>

namespace tarnwick {

// Writes the three-line usage text to standard error.
void usage();

// The help text: the usage text, one line per command and per option with
// its default and bounds, and the exit statuses; no final newline.
std::string help();

}  // namespace tarnwick
