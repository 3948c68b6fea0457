#include "lifecycle/report.h"

#include <rapidjson/filewritestream.h>

#include "lifecycle/identity_json.h"
#include "lifecycle/json.h"

namespace device_artifact_lifecycle {
namespace {

constexpr std::size_t kPrintBuffer = 65536;

template <typename Writer>
void writeString(Writer& writer, const std::string& text) {
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

template <typename Writer>
void writeCount(Writer& writer, const char* key, std::uint64_t value) {
  writer.Key(key);
  writer.Uint64(value);
}

// The report's JSON text, through a writer over a string buffer or over an
// output stream.
template <typename Writer>
void writeReport(Writer& writer, const Report& report) {
  writer.StartObject();
  writer.Key("complete");
  writer.Bool(report.complete);
  writeCount(writer, "deleted", report.deleted);
  writeCount(writer, "deleted_bytes", report.deletedBytes);
  writeCount(writer, "active_required", report.activeRequired);
  writeCount(writer, "active_bytes", report.activeBytes);
  writeCount(writer, "recovery_pending", report.recoveryPending);
  writeCount(writer, "recovery_bytes", report.recoveryBytes);
  writeCount(writer, "unknown", report.unknown);
  writeCount(writer, "unknown_bytes", report.unknownBytes);
  writer.Key("items");
  writer.StartArray();
  for (const Item& item : report.items) {
    writer.StartObject();
    writeIdentity(writer, item.identity);
    writer.Key("disposition");
    writeString(writer, item.disposition);
    writer.Key("reason");
    writeString(writer, item.reason);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

}  // namespace

void add(Report* report, const Identity& identity, const std::string& disposition,
         const std::string& reason) {
  report->items.push_back(Item{identity, disposition, reason});
  if (disposition == kDeleted) {
    report->deleted += 1;
    report->deletedBytes += identity.bytes;
  } else if (disposition == kActiveRequired) {
    report->activeRequired += 1;
    report->activeBytes += identity.bytes;
  } else if (disposition == kRecoveryPending) {
    report->recoveryPending += 1;
    report->recoveryBytes += identity.bytes;
    report->complete = false;
  } else {
    report->unknown += 1;
    report->unknownBytes += identity.bytes;
    report->complete = false;
  }
}

std::string reportJson(const Report& report) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writeReport(writer, report);
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool printReport(const Report& report, std::FILE* stream) {
  // Written through a fixed buffer as it is formed: a report of thousands of
  // rows is never held whole in memory.
  char buffer[kPrintBuffer];
  rapidjson::FileWriteStream out(stream, buffer, sizeof buffer);
  rapidjson::Writer<rapidjson::FileWriteStream> writer(out);
  writeReport(writer, report);
  out.Put('\n');
  out.Flush();
  return std::fflush(stream) == 0 && std::ferror(stream) == 0;
}

}  // namespace device_artifact_lifecycle
