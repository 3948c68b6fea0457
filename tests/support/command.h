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

// Runs the built tarnwick binary through "sh -c script", where the script
// names the binary "$0" and the arguments "$@", e.g. to set a umask or to
// redirect standard output before it runs: 'exec "$0" "$@" >/dev/full'.
CommandResult runToolInShell(const std::string& script, const std::vector<std::string>& args);

}  // namespace tarnwick_test
