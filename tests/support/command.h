#pragma once

#include <string>
#include <vector>

namespace tarnwick_test {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the built tarnwick binary with args and collects its exit status,
// standard output and standard error.
CommandResult runTool(const std::vector<std::string>& args);

// Runs any program (looked up on PATH) the same way.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarnwick_test
