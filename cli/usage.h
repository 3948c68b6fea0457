#pragma once

namespace tarnwick {

// Writes the two-line usage text to standard error.
void usage();

}  // namespace tarnwick
