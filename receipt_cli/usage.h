#pragma once

#include <string>

namespace tarnwick_receipt {

// Writes the usage text to standard error: the four command forms, the lock
// wait and the phase texts.
void usage();

// The help text: the usage text, one line per command and per option with
// its default and bounds, and the exit statuses; no final newline.
std::string help();

}  // namespace tarnwick_receipt
