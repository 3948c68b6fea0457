/*
 * Pins how add tallies items into a Report and how the two writers, reportJson to a string and
 * printReport to a stdio stream, render it. The tests fill a Report with identities from one
 * helper, then compare counters, items and the complete flag, or the exact JSON text. Key order
 * and escaping are matched byte for byte, so a change to the output format has to be made here as
 * well.
 */
#include "lifecycle/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lifecycle/lifecycle.h"

namespace device_artifact_lifecycle {
namespace {

// Device and inode are fixed, so two calls with the same path and size give equal identities, and
// the expected JSON can spell out 1 and 2.
Identity file(const char* path, std::uint64_t bytes) {
  Identity identity;
  identity.path = path;
  identity.device = 1;
  identity.inode = 2;
  identity.bytes = bytes;
  return identity;
}

TEST(Report, EmptyReportJson) {
  EXPECT_EQ(reportJson(Report{}),
            "{\"complete\":true,\"deleted\":0,\"deleted_bytes\":0,\"active_required\":0,"
            "\"active_bytes\":0,\"recovery_pending\":0,\"recovery_bytes\":0,\"unknown\":0,"
            "\"unknown_bytes\":0,\"items\":[]}");
}

TEST(Report, CountsEachDispositionAndItsBytes) {
  struct Case {
    const char* name;
    const char* disposition;
    // Pointers to members let one loop read whichever counter and byte total belong to the row's
    // disposition.
    std::size_t Report::*count;
    std::uint64_t Report::*bytes;
    bool complete;
  };
  // Dispositions are matched exactly: both "Deleted" and "kept" are counted as unknown, which also
  // makes the report incomplete.
  const Case cases[] = {
      {"deleted", "deleted", &Report::deleted, &Report::deletedBytes, true},
      {"active", "active-required", &Report::activeRequired, &Report::activeBytes, true},
      {"recovery", "recovery-pending", &Report::recoveryPending, &Report::recoveryBytes, false},
      {"unknown", "unknown", &Report::unknown, &Report::unknownBytes, false},
      {"letter case differs", "Deleted", &Report::unknown, &Report::unknownBytes, false},
      {"anything else", "kept", &Report::unknown, &Report::unknownBytes, false},
  };
  for (const Case& c : cases) {
    Report report;
    add(&report, file("/t/a", 4096), c.disposition, "why");
    add(&report, file("/t/a", 4096), c.disposition, "why");  // the same identity twice
    Identity directory = file("/t/d", 0);
    directory.directory = true;
    add(&report, directory, c.disposition, "dir");
    EXPECT_EQ(report.*(c.count), 3u) << c.name;
    // Repeats are not merged: 4096 + 4096 + 0 for the directory gives 8192 bytes over 3 items.
    EXPECT_EQ(report.*(c.bytes), 8192u) << c.name;
    // The four counters together must equal the number of items, so none was counted under a
    // second disposition.
    EXPECT_EQ(report.deleted + report.activeRequired + report.recoveryPending + report.unknown, 3u)
        << c.name;
    EXPECT_EQ(report.complete, c.complete) << c.name;
    ASSERT_EQ(report.items.size(), 3u) << c.name;
    // The item keeps the string it was given, so "kept" stays "kept" although it is counted as
    // unknown.
    EXPECT_EQ(report.items[2].disposition, c.disposition) << c.name;
    EXPECT_EQ(report.items[2].reason, "dir") << c.name;
  }
}

TEST(Report, CompleteNeverComesBack) {
  Report report;
  // This item clears complete; the two after it would each leave a fresh report complete, but must
  // not set the flag again.
  add(&report, file("/t/a", 1), "unknown", "x");
  add(&report, file("/t/b", 1), "deleted", "y");
  add(&report, file("/t/c", 1), "active-required", "z");
  EXPECT_FALSE(report.complete);
}

TEST(Report, JsonOfASmallReport) {
  Report report;
  Identity deleted = file("/data/local/tmp/a.apk", 4096);
  deleted.sha256 = std::string(64, 'f');
  add(&report, deleted, "deleted", "orphan operation reconciled");
  Identity pending = file("/data/local/tmp/d", 0);
  pending.directory = true;
  add(&report, pending, "recovery-pending", "quote \" and \\ and \n");
  EXPECT_EQ(
      reportJson(report),
      "{\"complete\":false,\"deleted\":1,\"deleted_bytes\":4096,\"active_required\":0,"
      "\"active_bytes\":0,\"recovery_pending\":1,\"recovery_bytes\":0,\"unknown\":0,"
      "\"unknown_bytes\":0,\"items\":[{\"path\":\"/data/local/tmp/a.apk\",\"device\":1,"
      "\"inode\":2,\"bytes\":4096,\"sha256\":\"" +
          std::string(64, 'f') +
          "\",\"directory\":false,\"disposition\":\"deleted\",\"reason\":\"orphan operation "
          "reconciled\"},{\"path\":\"/data/local/tmp/d\",\"device\":1,\"inode\":2,\"bytes\":0,"
          "\"sha256\":\"\",\"directory\":true,\"disposition\":\"recovery-pending\","
          "\"reason\":\"quote \\\" and \\\\ and \\n\"}]}");
}

// The printed report is reportJson's text and a newline, escaped alike, also
// when it is many times larger than the buffer it passes through; a stream
// that fails is reported.
TEST(Report, PrintedReportIsTheJsonTextAndANewline) {
  Report report;
  for (int i = 0; i < 2000; ++i) {
    // Names that are not UTF-8 and multi-byte sequences fall on the
    // boundaries of the pieces the report is written in.
    const std::string path = "/data/local/tmp/session/artifact-\xff\xe2\x82\xac" +
                             std::string(static_cast<std::size_t>(i % 7), '\xc3') +
                             std::to_string(i) + "\xf0\x9f\x98\x80.apk";
    add(&report, file(path.c_str(), static_cast<std::uint64_t>(i)), "unknown",
        "no authenticated historical ownership evidence");
  }
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(printReport(report, stream));
  // C requires a repositioning or a flush between writing and reading the same stream.
  std::rewind(stream);
  std::string printed;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
    printed.append(buffer, got);
  }
  std::fclose(stream);
  // Guards the premise of the test: 2000 items at more than 100 bytes each.
  EXPECT_GT(printed.size(), 200000u);
  EXPECT_EQ(printed, reportJson(report) + "\n");
  EXPECT_NE(printed.find("artifact-\\udcff\xe2\x82\xac\\udcc3\\udcc31"), std::string::npos);

  // Writes to /dev/full fail with ENOSPC, which printReport has to turn into false.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(printReport(report, full));
  std::fclose(full);
}

}  // namespace
}  // namespace device_artifact_lifecycle
