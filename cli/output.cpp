#include "cli/output.h"

#include <cstdio>

#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"

namespace tarnwick {
namespace {

void writeLine(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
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
  return std::string(buffer.GetString(), buffer.GetSize());
}

void printLine(const std::string& text) {
  writeLine(stdout, text);
}

void printError(const std::string& text) {
  writeLine(stderr, text);
}

}  // namespace tarnwick
