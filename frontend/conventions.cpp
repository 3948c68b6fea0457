/*
 * Recognizes a lone help or version request, forms its answer and prints it through printLine,
 * whose result decides the exit status.
 */
#include "frontend/conventions.h"

#include <string_view>

#include "frontend/exit_status.h"
#include "frontend/output.h"

namespace tarnwick_frontend {

const char* version() {
  return TARNWICK_VERSION;
}

bool conventionalRequest(int argc, const char* const* argv, const char* program,
                         const std::string& help, int* status) {
  // argc counts the program name, so "--help scan" has argc 3 and is left to the caller with
  // *status untouched.
  if (argc != 2) return false;
  const std::string_view request = argv[1];
  std::string answer;
  if (request == "--help" || request == "-h") {
    answer = help;
  } else if (request == "--version") {
    answer = std::string(program) + " " + version();
  } else {
    return false;
  }
  std::string error;
  *status = printLine(answer, &error) ? kExitSuccess : kExitFailure;
  if (*status != kExitSuccess) printError(error);
  return true;
}

}  // namespace tarnwick_frontend
