/*
 * Checks the two functions that sort directory entries by name alone; no file is touched. One
 * table tests privateScratchName, which wants a six-character tag between a given prefix and
 * suffix, and the other tests classifyEntry, which maps a name to its EntryKind. Rejected names
 * are mostly near misses, so that a loosened length, case or alphabet check makes some row fail.
 */
#include "lifecycle/receipt_names.h"

#include <gtest/gtest.h>

#include <string>

namespace device_artifact_lifecycle {
namespace {

struct ScratchCase {
  const char* name;
  // A std::string rather than a char pointer, because one case holds a NUL byte that would
  // otherwise end the name early.
  std::string entry;
  const char* prefix;
  const char* suffix;
  bool scratch;
};

TEST(PrivateScratchName, TagIsSixLettersOrDigitsBetweenPrefixAndSuffix) {
  // The length must be prefix + 6 + suffix: "reap-aZ09zA.json" has 5 + 6 + 5 = 16 bytes. Several
  // bad names keep the right length so that another check has to reject them: "xreap-aZ09z.json"
  // also has 16 bytes but fails on its prefix. In "write-abcd" plus two high bytes the tag has six
  // bytes, so only the alphabet rules it out. The NUL case passes its length of 12 explicitly to
  // keep the bytes after the NUL.
  const ScratchCase kCases[] = {
      {"letters and digits", "reap-aZ09zA.json", "reap-", ".json", true},
      {"empty suffix", "write-Qw3rty", "write-", "", true},
      {"empty prefix and suffix", "abc123", "", "", true},
      {"tag of five", "reap-aZ09z.json", "reap-", ".json", false},
      {"tag of seven", "reap-aZ09zAb.json", "reap-", ".json", false},
      {"suffix continues", "reap-aZ09zA.jsonx", "reap-", ".json", false},
      {"other suffix, same length", "reap-aZ09zA.file", "reap-", ".json", false},
      {"suffix in other case", "reap-aZ09zA.JSON", "reap-", ".json", false},
      {"prefix in other case", "Reap-aZ09zA.json", "reap-", ".json", false},
      {"prefix shifted", "xreap-aZ09z.json", "reap-", ".json", false},
      {"empty name", "", "write-", "", false},
      // The characters just outside each range of the tag alphabet.
      {"at sign", "write-abcde@", "write-", "", false},
      {"left bracket", "write-abcde[", "write-", "", false},
      {"backquote", "write-abcde`", "write-", "", false},
      {"left brace", "write-abcde{", "write-", "", false},
      {"slash", "write-abcde/", "write-", "", false},
      {"colon", "write-abcde:", "write-", "", false},
      {"hyphen", "write-ab-def", "write-", "", false},
      {"dot", "write-ab.def", "write-", "", false},
      {"underscore", "write-ab_def", "write-", "", false},
      {"blank", "write-ab def", "write-", "", false},
      {"byte above 127", "write-abcd\xc3\xa9", "write-", "", false},
      {"NUL byte", std::string("write-abc\0ef", 12), "write-", "", false},
  };
  // Non-fatal checks, so one run lists every wrong row by its name.
  for (const ScratchCase& c : kCases) {
    EXPECT_EQ(privateScratchName(c.entry, c.prefix, c.suffix), c.scratch) << c.name;
  }
}

struct KindCase {
  const char* name;
  std::string entry;
  EntryKind kind;
};

TEST(ClassifyEntry, FirstMatchingFormDecides) {
  // Receipt names follow a looser rule than the others. They need "lease-", any six bytes and
  // ".json", 17 bytes in all, so blanks, high bytes and NULs pass, while 16 or 18 bytes do not.
  // Creation, write and reap names accept only letters and digits in the tag. For reap entries the
  // suffix selects the kind: ".file" is a quarantine entry, ".json" a reap record, and anything
  // else is unrecognized.
  const KindCase kCases[] = {
      {"dot", ".", EntryKind::kNotInventoried},
      {"dot dot", "..", EntryKind::kNotInventoried},
      {"lock file", ".reclaim.lock", EntryKind::kNotInventoried},
      {"lock file with more", ".reclaim.lock2", EntryKind::kUnrecognized},
      {"lock file in other case", ".Reclaim.lock", EntryKind::kUnrecognized},

      {"creation alias", "create-a1B2c3", EntryKind::kCreationAlias},
      {"creation alias, tag of five", "create-a1B2c", EntryKind::kUnrecognized},
      {"creation alias, tag of seven", "create-a1B2c3d", EntryKind::kUnrecognized},
      {"creation alias with extension", "create-a1B2c3.json", EntryKind::kUnrecognized},
      {"creation alias with punctuation", "create-a1B2c!", EntryKind::kUnrecognized},
      {"creation prefix alone", "create-", EntryKind::kUnrecognized},

      {"record-write residue", "write-Zz09aA", EntryKind::kRecordWriteResidue},
      {"residue, tag of five", "write-Zz09a", EntryKind::kUnrecognized},
      {"residue, tag of seven", "write-Zz09aA1", EntryKind::kUnrecognized},
      {"residue with underscore", "write-Zz_9aA", EntryKind::kUnrecognized},

      {"quarantine entry", "reap-abcDEF.file", EntryKind::kQuarantineEntry},
      {"reap record", "reap-abcDEF.json", EntryKind::kReapRecord},
      {"reap record with exclamation mark", "reap-abcde!.json", EntryKind::kUnrecognized},
      {"reap record, tag of five", "reap-abcde.json", EntryKind::kUnrecognized},
      {"reap record, tag of seven", "reap-abcdefg.json", EntryKind::kUnrecognized},
      {"reap entry with other suffix", "reap-abcdef.txt", EntryKind::kUnrecognized},
      {"quarantine entry with hyphen", "reap-abc-ef.file", EntryKind::kUnrecognized},

      {"receipt record", "lease-abc123.json", EntryKind::kReceiptRecord},
      {"receipt record with punctuation", "lease-.-_.-_.json", EntryKind::kReceiptRecord},
      {"receipt record with blanks", "lease-      .json", EntryKind::kReceiptRecord},
      {"receipt record with high bytes", "lease-\xff\xfe\x80\x01\x7f!.json",
       EntryKind::kReceiptRecord},
      {"receipt record with NUL bytes", std::string("lease-\0\0\0\0\0\0.json", 17),
       EntryKind::kReceiptRecord},
      {"receipt record of 16 bytes", "lease-abc12.json", EntryKind::kUnrecognized},
      {"receipt record of 18 bytes", "lease-abc1234.json", EntryKind::kUnrecognized},
      {"receipt record with capital L", "Lease-abc123.json", EntryKind::kUnrecognized},
      {"receipt record with other suffix", "lease-abc123.jsox", EntryKind::kUnrecognized},
      {"receipt record with suffix in other case", "lease-abc123.JSON", EntryKind::kUnrecognized},

      {"empty name", "", EntryKind::kUnrecognized},
      {"plain file", "notes.txt", EntryKind::kUnrecognized},
  };
  for (const KindCase& c : kCases) {
    EXPECT_EQ(classifyEntry(c.entry), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace device_artifact_lifecycle
