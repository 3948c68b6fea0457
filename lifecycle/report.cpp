#include "lifecycle/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "lifecycle/identity_json.h"
#include "lifecycle/io.h"
#include "lifecycle/json.h"
#include "lifecycle/surrogate_escape.h"

namespace device_artifact_lifecycle {
namespace {

constexpr std::size_t kPrintBuffer = 65536;

template <typename Writer>
void writeCount(Writer& writer, const char* key, std::uint64_t value) {
  writer.Key(key);
  writer.Uint64(value);
}

// An output stream for the JSON writer that writes its text to a descriptor
// in pieces, each escaped as surrogateEscape escapes the whole text: a
// sequence that a piece cuts short waits for the next one. Every write is
// checked; after the first failure nothing more is written.
class EscapingOutput {
 public:
  using Ch = char;

  EscapingOutput(int fd, char* buffer, std::size_t size) : fd_(fd), buffer_(buffer), size_(size) {
    escaped_.reserve(size);
  }

  void Put(char c) {
    if (used_ == size_) drain(false);
    buffer_[used_++] = c;
  }

  // The writer flushes when its text is complete; finish() does the rest.
  void Flush() {}

  // Writes what is left. False when any write failed, with errno that
  // write's (EIO when it stored nothing without saying why).
  bool finish() {
    drain(true);
    if (failure_ != 0) errno = failure_;
    return failure_ == 0;
  }

 private:
  void drain(bool last) {
    escaped_.clear();
    const std::size_t done =
        surrogateEscapePiece(std::string_view(buffer_, used_), last, &escaped_);
    if (failure_ == 0 && !escaped_.empty()) {
      if (!writeAll(fd_, escaped_)) failure_ = errno;
    }
    std::memmove(buffer_, buffer_ + done, used_ - done);
    used_ -= done;
  }

  int fd_;
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::string escaped_;
  int failure_ = 0;
};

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
  // Names and evidence texts are bytes, not necessarily UTF-8.
  return surrogateEscape(std::string_view(buffer.GetString(), buffer.GetSize()));
}

bool printReport(const Report& report, std::FILE* stream) {
  if (std::fflush(stream) != 0) return false;
  // Written through a fixed buffer as it is formed: a report of thousands of
  // rows is never held whole in memory.
  char buffer[kPrintBuffer];
  EscapingOutput out(::fileno(stream), buffer, sizeof buffer);
  rapidjson::Writer<EscapingOutput> writer(out);
  writeReport(writer, report);
  out.Put('\n');
  return out.finish();
}

}  // namespace device_artifact_lifecycle
