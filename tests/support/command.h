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

// Runs any program the same way, with input on its standard input.
CommandResult runProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input);

// The path of the built tarnwick-receipt binary.
std::string receiptBinary();

// Runs the built tarnwick-receipt binary with args and input on its standard
// input.
CommandResult runReceiptTool(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace tarnwick_test
