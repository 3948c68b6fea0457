#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "lifecycle/identity_json.h"
#include "lifecycle/io.h"
#include "lifecycle/json.h"
#include "lifecycle/surrogate_escape.h"

namespace tarnwick {
namespace {

constexpr char kOutputFailed[] = "write standard output";

bool writeLine(int fd, const std::string& text) {
  return device_artifact_lifecycle::writeAll(fd, text + "\n");
}

// The error of a failed write of standard output, from errno.
void outputFailed(std::string* error) {
  // A write that stores nothing sets no errno of its own.
  const int saved = errno == 0 ? EIO : errno;
  *error = std::string(kOutputFailed) + ": " + std::strerror(saved);
}

}  // namespace

std::string inspectionJson(const device_artifact_lifecycle::Identity& identity) {
  rapidjson::StringBuffer buffer;
  device_artifact_lifecycle::JsonWriter writer(buffer);
  writer.StartArray();
  writer.StartObject();
  device_artifact_lifecycle::writeIdentity(writer, identity);
  writer.Key("evidence");
  writer.String("");
  writer.Key("retired");
  writer.Bool(false);
  writer.EndObject();
  writer.EndArray();
  // A path is bytes, not necessarily UTF-8.
  return device_artifact_lifecycle::surrogateEscape(
      std::string_view(buffer.GetString(), buffer.GetSize()));
}

bool printLine(const std::string& text, std::string* error) {
  errno = 0;
  if (writeLine(STDOUT_FILENO, text)) return true;
  outputFailed(error);
  return false;
}

bool printReport(const device_artifact_lifecycle::Report& report, std::string* error) {
  errno = 0;
  if (device_artifact_lifecycle::printReport(report, stdout)) return true;
  outputFailed(error);
  return false;
}

void printError(const std::string& text) {
  writeLine(STDERR_FILENO, text);
}

}  // namespace tarnwick
