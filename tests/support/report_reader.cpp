/*
 * Parses a printed report strictly back into a Report so that tests can compare fields and look up
 * rows. The newline is checked first, then the JSON object, then each member's presence and type.
 * The first mismatch ends the reading with false.
 */
#include "tests/support/report_reader.h"

#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"

namespace tarnwick_test {
namespace {

using device_artifact_lifecycle::Item;
using device_artifact_lifecycle::Report;

bool readCount(const rapidjson::Value& object, const char* key, std::uint64_t* value) {
  const auto found = object.FindMember(key);
  // IsUint64 turns down negative numbers, fractions and strings, so -1 or "3" fails the whole
  // report.
  if (found == object.MemberEnd() || !found->value.IsUint64()) return false;
  *value = found->value.GetUint64();
  return true;
}

bool readText(const rapidjson::Value& object, const char* key, std::string* text) {
  const auto found = object.FindMember(key);
  if (found == object.MemberEnd() || !found->value.IsString()) return false;
  // Passing the length keeps text with an embedded null whole.
  text->assign(found->value.GetString(), found->value.GetStringLength());
  return true;
}

bool readItems(const rapidjson::Value& items, Report* report) {
  if (!items.IsArray()) return false;
  for (const rapidjson::Value& row : items.GetArray()) {
    Item item;
    // One malformed row fails the report, though the rows before it have already been added.
    if (!row.IsObject() || !device_artifact_lifecycle::parseIdentity(row, &item.identity) ||
        !readText(row, "disposition", &item.disposition) ||
        !readText(row, "reason", &item.reason)) {
      return false;
    }
    // Rows are appended, so the caller should pass a report whose items are empty.
    report->items.push_back(item);
  }
  return true;
}

}  // namespace

bool readReport(const std::string& out, Report* report) {
  if (out.empty() || out.back() != '\n') return false;
  rapidjson::Document document;
  // Just one newline is cut off; whatever else surrounds the object is left for parseJson to
  // judge.
  if (!device_artifact_lifecycle::parseJson(out.substr(0, out.size() - 1), &document) ||
      !document.IsObject()) {
    return false;
  }
  const auto complete = document.FindMember("complete");
  if (complete == document.MemberEnd() || !complete->value.IsBool()) return false;
  report->complete = complete->value.GetBool();
  // The four counts wait here until everything has been read, so a failure leaves those fields
  // untouched. complete, the byte totals and items may already have changed by then.
  std::uint64_t counts[4] = {};
  const auto items = document.FindMember("items");
  if (!readCount(document, "deleted", &counts[0]) ||
      !readCount(document, "active_required", &counts[1]) ||
      !readCount(document, "recovery_pending", &counts[2]) ||
      !readCount(document, "unknown", &counts[3]) ||
      !readCount(document, "deleted_bytes", &report->deletedBytes) ||
      !readCount(document, "active_bytes", &report->activeBytes) ||
      !readCount(document, "recovery_bytes", &report->recoveryBytes) ||
      !readCount(document, "unknown_bytes", &report->unknownBytes) ||
      items == document.MemberEnd() || !readItems(items->value, report)) {
    return false;
  }
  report->deleted = counts[0];
  report->activeRequired = counts[1];
  report->recoveryPending = counts[2];
  report->unknown = counts[3];
  return true;
}

// The first matching row wins. The pointer leads into report.items, so it is valid only while the
// report lives and its items are unchanged.
const Item* rowFor(const Report& report, const std::string& path) {
  for (const Item& item : report.items) {
    if (item.identity.path == path) return &item;
  }
  return nullptr;
}

}  // namespace tarnwick_test
