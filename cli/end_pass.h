#pragma once

#include <string>

#include "lifecycle/lifecycle.h"

namespace tarnwick {

// Ends a cleanup pass: prints the report and a newline on standard output
// whether or not the pass succeeded, then the error text as one line on
// standard error when it failed, or else the output's error when the report
// could not be written. Returns the exit status: 1 for a failed pass or a
// report not written; 2 when settleRequired (apply and reconcile, not scan)
// and the report is not complete; else 0.
int endPass(bool succeeded, const device_artifact_lifecycle::Report& report,
            const std::string& error, bool settleRequired);

}  // namespace tarnwick
