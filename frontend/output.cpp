/*
 * Writes single lines straight to a descriptor through writeAll, and words a failed write of
 * standard output from errno.
 */
#include "frontend/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lifecycle/io.h"

namespace tarnwick_frontend {
namespace {

constexpr char kOutputFailed[] = "write standard output";

bool writeLine(int fd, const std::string& text) {
  return device_artifact_lifecycle::writeAll(fd, text + "\n");
}

}  // namespace

bool printLine(const std::string& text, std::string* error) {
  // Without this, outputFailed could report an errno left by an earlier call as the cause.
  errno = 0;
  // outputFailed runs only after a failed write, and its false becomes the result.
  return writeLine(STDOUT_FILENO, text) || outputFailed(error);
}

void printError(const std::string& text) {
  writeLine(STDERR_FILENO, text);
}

bool outputFailed(std::string* error) {
  // A write that stores nothing sets no errno of its own.
  const int saved = errno == 0 ? EIO : errno;
  *error = std::string(kOutputFailed) + ": " + std::strerror(saved);
  return false;
}

}  // namespace tarnwick_frontend
