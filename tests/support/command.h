#pragma once

#include <string>
#include <vector>

namespace tarnwick_test {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// The tarnwick binary that the command-line tests run: the one built beside
// the tests, or the one that TARNWICK_TEST_BINARY names (a device binary from
// dist/, for example).
std::string toolBinary();

// The program that runs the tool binary when TARNWICK_TEST_RUNNER names one
// (an emulator such as qemu-aarch64-static, given the binary's path and the
// arguments); empty when the binary runs directly.
std::string toolRunner();

// Runs the tarnwick binary (through the runner, if any) with args and
// collects its exit status, standard output and standard error.
CommandResult runTool(const std::vector<std::string>& args);

// The same with a copy of the tool at binary instead of toolBinary().
CommandResult runToolAt(const std::string& binary, const std::vector<std::string>& args);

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

// Runs the built tarnwick binary through "sh -c script", where the script
// names the binary "$0" and the arguments "$@", e.g. to set a umask or to
// redirect standard output before it runs: 'exec "$0" "$@" >/dev/full'.
CommandResult runToolInShell(const std::string& script, const std::vector<std::string>& args);

}  // namespace tarnwick_test
