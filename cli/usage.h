#pragma once

namespace tarnwick {

// Writes the three-line usage text to standard error.
void usage();

}  // namespace tarnwick
