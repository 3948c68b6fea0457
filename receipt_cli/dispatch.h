#pragma once

#include "receipt_cli/arguments.h"

namespace tarnwick_receipt {

// Runs the request's command. On success prints its JSON object and a
// newline on standard output and returns 0; on failure prints the error as
// one line on standard error and returns 1.
int dispatch(const Request& request);

}  // namespace tarnwick_receipt
