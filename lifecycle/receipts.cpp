/*
 * Turns a receipt record into a Receipt and back. Reading narrows step by step: the private file's
 * text is cut at its first NUL, parsed as strict JSON, and the required members are checked for
 * type and range before the plain fields are copied. Reader and writer must agree on the member
 * names and on kSchema, so a change to one needs the same change to the other.
 */
#include "lifecycle/receipts.h"

#include <rapidjson/document.h>

#include <cstddef>

#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"
#include "lifecycle/private_file.h"

namespace device_artifact_lifecycle {
namespace {

constexpr unsigned kSchema = 1;
constexpr int kMinimumPid = 2;
constexpr unsigned kMaximumKind = 3;
constexpr const char* kPhases[] = {kPhaseWriting, kPhaseReady, kPhasePackageManagerActive,
                                   kPhasePackageManagerFinished, kPhaseRecovery};

// Null stands for both a missing member and one of another type. An empty string passes, so
// "reference" may be "" but may not be left out.
const rapidjson::Value* stringMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = member(object, name);
  return value != nullptr && value->IsString() ? value : nullptr;
}

bool knownPhase(const std::string& phase) {
  for (const char* known : kPhases) {
    if (phase == known) return true;
  }
  return false;
}

}  // namespace

bool readReceipt(int root, const std::string& name, Receipt* receipt) {
  // A slash would make openat leave the root; entry names never hold one.
  if (receipt == nullptr || name.find('/') != std::string::npos) return false;
  std::string text;
  if (!readPrivateRecord(root, name, &text)) return false;
  // A record's text ends at its first NUL byte; what follows is not read as JSON.
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);

  rapidjson::Document document;
  if (!parseJson(text, &document)) return false;
  // Fills the caller's identity directly, so a failure in a later check leaves *receipt partly
  // written.
  if (!parseIdentity(document, &receipt->identity)) return false;

  const rapidjson::Value* schema = member(document, "schema");
  if (schema == nullptr || !schema->IsUint() || schema->GetUint() != kSchema) return false;
  const rapidjson::Value* phase = stringMember(document, "phase");
  if (phase == nullptr) return false;
  const rapidjson::Value* boot = stringMember(document, "boot");
  if (boot == nullptr) return false;
  const rapidjson::Value* reference = stringMember(document, "reference");
  if (reference == nullptr) return false;
  const rapidjson::Value* pid = member(document, "pid");
  // The type test must precede GetInt, which requires an int. 2 passes; 1, 2.0 and 2147483648 are
  // refused.
  if (pid == nullptr || !pid->IsInt() || pid->GetInt() < kMinimumPid) return false;
  const rapidjson::Value* start = member(document, "start");
  if (start == nullptr || !start->IsUint64()) return false;
  const rapidjson::Value* kind = member(document, "kind");
  if (kind == nullptr || !kind->IsUint() || kind->GetUint() > kMaximumKind) return false;

  // Texts are taken as C strings: an escaped NUL ends them.
  receipt->phase = phase->GetString();
  receipt->boot = boot->GetString();
  receipt->reference = reference->GetString();
  receipt->pid = pid->GetInt();
  receipt->start = start->GetUint64();
  receipt->kind = kind->GetUint();
  return knownPhase(receipt->phase);
}

bool receiptPhase(const std::string& phase) {
  return knownPhase(phase);
}

// Values go out unchecked: a pid of 1 is written here, but readReceipt would refuse the record.
std::string receiptJson(const Receipt& receipt) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("schema");
  writer.Uint(kSchema);
  writeIdentity(writer, receipt.identity);
  writer.Key("phase");
  writeString(writer, receipt.phase);
  writer.Key("boot");
  writeString(writer, receipt.boot);
  writer.Key("reference");
  writeString(writer, receipt.reference);
  writer.Key("pid");
  writer.Int(receipt.pid);
  writer.Key("start");
  writer.Uint64(receipt.start);
  writer.Key("kind");
  writer.Uint(receipt.kind);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace device_artifact_lifecycle
