/*
 * Checks the JSON form of an identity in both directions and the strictness of the parser beneath
 * it. One helper writes an identity into the middle of a host object and another reads an identity
 * back from text, so the round trip joins the two. Reading is then tested on hand-built text that
 * departs from an accepted record in one respect at a time. The last tests turn to the parser,
 * with very deep nesting and with input just outside the JSON grammar.
 */
#include "lifecycle/identity_json.h"

#include <gtest/gtest.h>

#include <string>

#include "lifecycle/identity.h"
#include "lifecycle/json.h"
#include "tests/support/temp_tree.h"

namespace device_artifact_lifecycle {
namespace {

using tarnwick_test::TempTree;

// 64 lowercase hex digits, the form the reader accepts; cases below cut one off or add one to get
// 63 and 65.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The identity goes between two keys of the caller's object, so writeIdentity must neither open
// nor close an object and must leave the writer ready for another key.
std::string objectText(const Identity& identity) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("before");
  writer.Int(1);
  writeIdentity(writer, identity);
  writer.Key("after");
  writer.Bool(false);
  writer.EndObject();
  return buffer.GetString();
}

// False for broken JSON and also for valid JSON that is no identity, so a refusal here does not
// tell which step refused.
bool parses(const std::string& text, Identity* identity) {
  rapidjson::Document document;
  if (!parseJson(text, &document)) return false;
  return parseIdentity(document, identity);
}

TEST(IdentityJson, WritesTheSixKeysInOrderBesideTheHostKeys) {
  Identity identity;
  identity.path = "/data/local/tmp/a \"b\"";
  // This is 2^64-1: written as a signed number it would come out as -1, and as a double it would
  // lose digits.
  identity.device = 18446744073709551615ull;
  identity.inode = 12;
  identity.bytes = 4;
  identity.sha256 = kDigest;
  EXPECT_EQ(
      objectText(identity),
      "{\"before\":1,\"path\":\"/data/local/tmp/a \\\"b\\\"\",\"device\":18446744073709551615,"
      "\"inode\":12,\"bytes\":4,\"sha256\":\"" +
          kDigest + "\",\"directory\":false,\"after\":false}");
}

TEST(IdentityJson, InspectedIdentitiesRoundTrip) {
  TempTree tree;
  // The file brings a digest and 4 bytes, the directory an empty digest and 0 bytes.
  for (const std::string& path : {tree.file("file", "test"), tree.directory("dir")}) {
    Identity taken;
    ASSERT_TRUE(inspectIdentity(path, &taken, 1024, nullptr));
    Identity parsed;
    ASSERT_TRUE(parses(objectText(taken), &parsed)) << path;
    EXPECT_TRUE(identityMatches(taken, parsed, true)) << path;
  }
}

// Arguments are pasted in as raw JSON, so strings bring their own quotes. That lets a case put
// null, 1e3 or a quoted number where another type belongs.
std::string record(const std::string& path, const std::string& device, const std::string& inode,
                   const std::string& bytes, const std::string& sha256,
                   const std::string& directory) {
  return "{\"path\":" + path + ",\"device\":" + device + ",\"inode\":" + inode +
         ",\"bytes\":" + bytes + ",\"sha256\":" + sha256 + ",\"directory\":" + directory + "}";
}

TEST(IdentityJson, ReadingChecksEveryKey) {
  const std::string path = "\"/data/local/tmp/x\"";
  const std::string digest = "\"" + kDigest + "\"";
  // Has the full 64 characters, so only the capital letter can be the cause of the refusal.
  const std::string upper = "\"" + std::string(63, 'a') + "A\"";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Numbers written as 1.0 or 1e3 are refused although their values are whole. Where substr(1) is
  // used, it drops the opening brace so that another key can be put in front; with inode 0 placed
  // before inode 2, the refusal shows that the first one counts.
  const Case cases[] = {
      {"good file", record(path, "1", "2", "3", digest, "false"), true},
      {"device and bytes 0", record(path, "0", "2", "0", "\"\"", "true"), true},
      {"inode 0", record(path, "1", "0", "3", digest, "false"), false},
      {"negative device", record(path, "-1", "2", "3", digest, "false"), false},
      {"device 1.0", record(path, "1.0", "2", "3", digest, "false"), false},
      {"device 1e3", record(path, "1e3", "2", "3", digest, "false"), false},
      {"quoted device", record(path, "\"1\"", "2", "3", digest, "false"), false},
      {"device 2^64-1", record(path, "18446744073709551615", "2", "3", digest, "false"), true},
      {"device 2^64", record(path, "18446744073709551616", "2", "3", digest, "false"), false},
      {"bytes fraction", record(path, "1", "2", "5.0", digest, "false"), false},
      {"digest 63", record(path, "1", "2", "3", "\"" + kDigest.substr(1) + "\"", "false"), false},
      {"digest 65", record(path, "1", "2", "3", "\"" + kDigest + "0\"", "false"), false},
      {"digest uppercase", record(path, "1", "2", "3", upper, "false"), false},
      {"digest not a string", record(path, "1", "2", "3", "null", "false"), false},
      {"directory 1", record(path, "1", "2", "3", digest, "1"), false},
      {"directory string", record(path, "1", "2", "3", digest, "\"true\""), false},
      {"relative path", record("\"x/y\"", "1", "2", "3", digest, "false"), false},
      {"trailing slash", record("\"/x/\"", "1", "2", "3", digest, "false"), false},
      {"doubled slash", record("\"/x//y\"", "1", "2", "3", digest, "false"), false},
      {"dot component", record("\"/x/./y\"", "1", "2", "3", digest, "false"), false},
      {"dot-dot component", record("\"/x/../y\"", "1", "2", "3", digest, "false"), false},
      {"line feed", record("\"/x\\ny\"", "1", "2", "3", digest, "false"), false},
      {"path not a string", record("7", "1", "2", "3", digest, "false"), false},
      {"NUL cut leaves a clean path", record("\"/x\\u0000/../y\"", "1", "2", "3", digest, "false"),
       true},
      {"NUL cut leaves a trailing slash", record("\"/x/\\u0000y\"", "1", "2", "3", digest, "false"),
       false},
      {"unknown keys ignored",
       "{\"extra\":[1,{}]," + record(path, "1", "2", "3", digest, "false").substr(1), true},
      {"first duplicate counts",
       "{\"inode\":0," + record(path, "1", "2", "3", digest, "false").substr(1), false},
      {"missing directory",
       "{\"path\":" + path + ",\"device\":1,\"inode\":2,\"bytes\":3,\"sha256\":\"\"}", false},
      {"array", "[" + record(path, "1", "2", "3", digest, "false") + "]", false},
      {"string", "\"/data/local/tmp/x\"", false},
  };
  for (const Case& c : cases) {
    Identity identity;
    EXPECT_EQ(parses(c.text, &identity), c.accepted) << c.name;
  }
  // Acceptance alone does not show which path was stored. The text after the NUL is dropped, so
  // "/x" remains and the dot-dot part is never seen by the path check.
  Identity cut;
  ASSERT_TRUE(parses(record("\"/x\\u0000/../y\"", "1", "2", "3", digest, "false"), &cut));
  EXPECT_EQ(cut.path, "/x");
}

TEST(ParseJson, DeeplyNestedInputDoesNotExhaustTheStack) {
  rapidjson::Document document;
  // A parser that recursed once per bracket could run out of stack at this depth. The unclosed
  // input must fail in the ordinary way, and the balanced one must parse and then be refused as an
  // identity because it is an array.
  EXPECT_FALSE(parseJson(std::string(200000, '['), &document));
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  ASSERT_TRUE(parseJson(nested, &document));
  Identity identity;
  EXPECT_FALSE(parseIdentity(document, &identity));
}

// Blanks around the value are fine. Trailing text, a trailing comma, a second value, comments and
// empty input are refused; RapidJSON can be told by parse flags to let some of these through.
TEST(ParseJson, IsStrict) {
  rapidjson::Document document;
  EXPECT_TRUE(parseJson(" {\"a\":1} \n", &document));
  EXPECT_FALSE(parseJson("{\"a\":1} x", &document));
  EXPECT_FALSE(parseJson("{\"a\":1,}", &document));
  EXPECT_FALSE(parseJson("{\"a\":1} {}", &document));
  EXPECT_FALSE(parseJson("/* c */ {}", &document));
  EXPECT_FALSE(parseJson("", &document));
}

}  // namespace
}  // namespace device_artifact_lifecycle
