#include "lifecycle/surrogate_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace device_artifact_lifecycle {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string escaped;
};

const Case kCases[] = {
    {"ASCII and JSON escapes stay", "{\"a\\\\udcff\":\"\\u0001\"}", "{\"a\\\\udcff\":\"\\u0001\"}"},
    {"the longest and shortest valid sequences stay",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    {"the code points around the surrogates stay", "\xed\x9f\xbf\xee\x80\x80",
     "\xed\x9f\xbf\xee\x80\x80"},
    {"a lone continuation byte", "a\x80z", "a\\udc80z"},
    {"bytes that never occur", "\xc0\xc1\xf5\xff", "\\udcc0\\udcc1\\udcf5\\udcff"},
    {"overlong two-, three- and four-byte forms", "\xc0\xaf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
     "\\udcc0\\udcaf\\udce0\\udc9f\\udcbf\\udcf0\\udc8f\\udcbf\\udcbf"},
    {"an encoded surrogate", "\xed\xa0\x80", "\\udced\\udca0\\udc80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
    {"cut short by a plain byte", "\xe2\x82z", "\\udce2\\udc82z"},
    {"cut short by the end", "\xf0\x9f\x98", "\\udcf0\\udc9f\\udc98"},
    {"a valid sequence right after a bad byte", "\xff\xc3\xa9", "\\udcff\xc3\xa9"},
};

TEST(SurrogateEscape, EscapesExactlyTheBytesOutsideValidSequences) {
  for (const Case& c : kCases) {
    EXPECT_EQ(surrogateEscape(c.text), c.escaped) << c.name;
  }
}

// Text escaped in pieces, cut at every place and fed on as a writer would
// (what a piece leaves over goes in front of the next one), gives the same
// escape as the whole text, also where a cut falls inside a sequence.
TEST(SurrogateEscape, PiecesCutAnywhereGiveTheEscapeOfTheWhole) {
  std::string all;
  for (const Case& c : kCases) all += c.text + "/";
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    std::string escaped;
    std::string carried = all.substr(0, cut);
    const std::size_t done = surrogateEscapePiece(carried, false, &escaped);
    ASSERT_LE(done, carried.size());
    EXPECT_LT(carried.size() - done, 4u) << cut;
    carried = carried.substr(done) + all.substr(cut);
    EXPECT_EQ(surrogateEscapePiece(carried, true, &escaped), carried.size());
    EXPECT_EQ(escaped, surrogateEscape(all)) << cut;
  }
}

}  // namespace
}  // namespace device_artifact_lifecycle
