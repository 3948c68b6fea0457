#pragma once

namespace tarnwick_frontend {

// The exit statuses of both programs.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitIncomplete = 2;  // a cleanup pass that left something unsettled
constexpr int kExitUsage = 64;

}  // namespace tarnwick_frontend
