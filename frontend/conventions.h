#pragma once

#include <string>

namespace tarnwick_frontend {

// The version of both programs, as the build defines it.
const char* version();

// True when the command line (after the program name) is one of the
// conventional requests alone: --help or -h, or --version. The answer is
// then written to standard output with one newline: help (which has no
// final newline of its own), or program, a space and the version; *status holds the exit status: 0,
// or 1 after one error line when standard output cannot be written. Any other command line is left
// to the program's own grammar.
bool conventionalRequest(int argc, const char* const* argv, const char* program,
                         const std::string& help, int* status);

}  // namespace tarnwick_frontend
