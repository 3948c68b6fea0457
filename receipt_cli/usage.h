#pragma once

namespace tarnwick_receipt {

// Writes the usage text to standard error: the four command forms, the lock
// wait and the phase texts.
void usage();

}  // namespace tarnwick_receipt
