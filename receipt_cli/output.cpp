/*
 * Builds the JSON answers in a RapidJSON buffer, with text adding each plain string member as a
 * key and its value. Members appear in the order of the calls between StartObject and EndObject.
 */
#include "receipt_cli/output.h"

#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/surrogate_escape.h"

namespace tarnwick_receipt {
namespace {

using device_artifact_lifecycle::JsonWriter;

void text(JsonWriter& writer, const char* key, const std::string& value) {
  writer.Key(key);
  device_artifact_lifecycle::writeString(writer, value);
}

}  // namespace

std::string leaseJson(const Lease& lease) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  text(writer, "lease", lease.name);
  // Writes into the object already open, so the identity members lie flat between "lease" and
  // "phase".
  device_artifact_lifecycle::writeIdentity(writer, lease.receipt.identity);
  text(writer, "phase", lease.receipt.phase);
  writer.EndObject();
  // The escape runs once over the finished object, not member by member.
  return device_artifact_lifecycle::surrogateEscape(
      std::string_view(buffer.GetString(), buffer.GetSize()));
}

std::string droppedJson(const std::string& name) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  text(writer, "lease", name);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace tarnwick_receipt
