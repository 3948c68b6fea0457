/*
 * Checks that number() takes 1 up to and including the given limit, allows a leading blank or plus
 * sign, and reads 010 as decimal 10.
 */
#include "frontend/number.h"

#include <gtest/gtest.h>

namespace tarnwick_frontend {
namespace {

TEST(Number, AcceptsOneToTheLimitAsStrtoullReadsIt) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"1", true, 1},     {"4096", true, 4096},
      {"4097", false, 0}, {"0", false, 0},
      {"-1", false, 0},   {"-0", false, 0},
      {"", false, 0},     {"12abc", false, 0},
      {"16 ", false, 0},  {" 16", true, 16},
      {"+16", true, 16},  {"010", true, 10},
      {"0x10", false, 0}, {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // A refused text must leave the result alone, and 77 is none of the accepted values.
    std::uint64_t result = 77;
    EXPECT_EQ(number(c.text, 4096, &result), c.accepted) << '"' << c.text << '"';
    EXPECT_EQ(result, c.accepted ? c.value : 77) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tarnwick_frontend
