/*
 * Starts programs for the tests and collects their exit status, output and error text. The public
 * functions differ in which program they pick, what they feed it and whether a runner or a shell
 * stands in between; all of them end in run, which spawns the process, waits for it and reads the
 * captured files.
 */
#include "tests/support/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/temp_tree.h"

extern char** environ;

namespace tarnwick_test {
namespace {

CommandResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::string* input) {
  TempTree capture;
  // Without input the program reads from /dev/null and sees the end at once, and so cannot wait on
  // the test's own standard input.
  const std::string inPath = input == nullptr ? "/dev/null" : capture.file("in", *input);
  // Output goes to files and not pipes, so a program that writes a lot to both streams cannot
  // block on a full pipe while the test waits for it.
  const std::string outPath = capture.at("out");
  const std::string errPath = capture.at("err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);

  // The pointers borrow from program and args, which outlive the spawn; the list has to end in a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of -1.
  if (spawned != 0) throw std::runtime_error("cannot start " + program);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  CommandResult result;
  // Death by a signal is reported the way a shell does it: SIGKILL, 9, gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// A variable that is set but empty counts as unset.
std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

CommandResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  return run(program, args, nullptr);
}

CommandResult runProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input) {
  return run(program, args, &input);
}

std::string receiptBinary() {
  return TARNWICK_RECEIPT_BINARY;
}

CommandResult runReceiptTool(const std::vector<std::string>& args, const std::string& input) {
  return run(TARNWICK_RECEIPT_BINARY, args, &input);
}

std::string toolBinary() {
  return environmentOr("TARNWICK_TEST_BINARY", TARNWICK_BINARY);
}

std::string toolRunner() {
  return environmentOr("TARNWICK_TEST_RUNNER", "");
}

CommandResult runTool(const std::vector<std::string>& args) {
  return runToolAt(toolBinary(), args);
}

CommandResult runToolAt(const std::string& binary, const std::vector<std::string>& args) {
  const std::string runner = toolRunner();
  if (runner.empty()) return runProgram(binary, args);
  // The runner becomes the program, and the binary its first argument, ahead of the tool's own
  // arguments.
  std::vector<std::string> command = {binary};
  command.insert(command.end(), args.begin(), args.end());
  return runProgram(runner, command);
}

CommandResult runToolInShell(const std::string& script, const std::vector<std::string>& args) {
  // After -c and the script, sh takes the next word as $0 and the rest as "$@", so a script starts
  // the tool with "$0" "$@". This is the built-in binary path; the environment overrides and the
  // runner do not apply.
  std::vector<std::string> shellArgs = {"-c", script, TARNWICK_BINARY};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runProgram("sh", shellArgs);
}

}  // namespace tarnwick_test
