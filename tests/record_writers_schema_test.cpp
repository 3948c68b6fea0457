// The records that the tests write by hand (receipt records, reap records
// and manifests of the test support) have the documented form: each is
// valid under its JSON Schema in docs/schemas, checked with Debian's
// python3-jsonschema.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "tests/support/command.h"
#include "tests/support/identities.h"
#include "tests/support/manifest_writer.h"
#include "tests/support/receipt_writer.h"
#include "tests/support/temp_tree.h"

namespace {

using device_artifact_lifecycle::Identity;
using tarnwick_test::Owner;

// The program is passed with -c, so sys.argv[1] is the schema and the rest are the record files.
// It ends with status 1 at the first error found. A broken schema or a text that is not JSON
// raises an exception, which also gives a nonzero status but writes to stderr, so the tests print
// both streams.
constexpr char kValidator[] =
    "import json, sys\n"
    "from jsonschema import Draft202012Validator\n"
    "schema = json.load(open(sys.argv[1]))\n"
    "Draft202012Validator.check_schema(schema)\n"
    "validator = Draft202012Validator(schema)\n"
    "for path in sys.argv[2:]:\n"
    "    for error in validator.iter_errors(json.load(open(path))):\n"
    "        print(path, error.message)\n"
    "        sys.exit(1)\n";

// Runs the validator of docs/schemas/NAME.schema.json on every text, each
// written to a file of its own.
tarnwick_test::CommandResult validate(const std::string& name,
                                      const std::vector<std::string>& texts) {
  // Declared here so that it outlives the run below, which reads the files by path.
  tarnwick_test::TempTree files;
  std::vector<std::string> args{
      "-c", kValidator,
      std::string(TARNWICK_SOURCE_DIR) + "/docs/schemas/" + name + ".schema.json"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index keeps the names apart and tells which text failed: record-5.json of the receipt
    // test is phase "ready" with kind 1, since 5 = 1 * 4 + 1.
    args.push_back(files.file("record-" + std::to_string(i) + ".json", texts[i]));
  }
  return tarnwick_test::runProgram("/usr/bin/python3", args);
}

// Takes the identities from a real file and a real directory, so that the writers are given values
// as an inspection reports them.
class RecordWritersSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tarnwick_test::inspectedIdentity(tree_.file("artifact.bin", "content\n"));
    directory_ = tarnwick_test::inspectedIdentity(tree_.directory("session"));
  }

  tarnwick_test::TempTree tree_;
  Identity file_;
  Identity directory_;
};

TEST_F(RecordWritersSchemaTest, ReceiptRecordsOfEveryPhaseKindAndOwner) {
  std::vector<std::string> records;
  // 5 phases times 4 kinds give 20 records, all for the file; the directory follows in the one
  // below.
  for (const char* phase : {"writing", "ready", "pm_active", "pm_finished", "recovery"}) {
    for (std::uint32_t kind = 0; kind <= 3; ++kind) {
      Owner owner;
      owner.phase = phase;
      owner.kind = kind;
      owner.boot = tarnwick_test::currentBoot();
      records.push_back(tarnwick_test::receiptRecord(file_, owner));
    }
  }
  Owner held;
  // Quotes and a backslash have to be escaped by the writer, or the text would not parse at all.
  held.reference = "ticket \"7\" \\ recovery";
  held.pid = 2;
  // The largest 64-bit unsigned value; Python reads integers of that size exactly.
  held.start = 18446744073709551615u;
  records.push_back(tarnwick_test::receiptRecord(directory_, held));
  const tarnwick_test::CommandResult result = validate("receipt", records);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST_F(RecordWritersSchemaTest, HandMadeReapRecords) {
  std::vector<std::string> records;
  // identityMembers gives the members without braces, so the object is closed here around them and
  // the quarantine name.
  for (const Identity& identity : {file_, directory_}) {
    records.push_back("{" + tarnwick_test::identityMembers(identity) +
                      ",\"quarantine\":\"reap-Ab3xY9.file\"}");
  }
  const tarnwick_test::CommandResult result = validate("reap-record", records);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST_F(RecordWritersSchemaTest, Manifests) {
  const std::vector<device_artifact_lifecycle::ManifestEntry> entries{
      tarnwick_test::retiredEntry(file_.path, "session finished"),
      tarnwick_test::retiredEntry(directory_.path, "session finished"),
      {file_, "", false}};
  // The second text checks that a manifest without entries is valid too.
  const tarnwick_test::CommandResult result =
      validate("manifest", {tarnwick_test::manifestJson(entries), "[]"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
