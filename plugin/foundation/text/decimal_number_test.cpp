/*
 * Runs one table of texts through both the narrow and the wide parser, so the two must agree on
 * what counts as a number.
 */
#include "plugin/foundation/text/decimal_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The last row needs its explicit length, as the text would otherwise end at the NUL, and its
// split literal, as "\02" would be a single octal escape.
const struct {
  std::string text;
  bool accepted;
  uint64_t value;
} kCases[] = {
    {"0", true, 0},
    {"007", true, 7},
    {"18446744073709551615", true, 18446744073709551615ull},
    {"18446744073709551616", false, 0},
    {"", false, 0},
    {" 1", false, 0},
    {"1 ", false, 0},
    {"+1", false, 0},
    {"-1", false, 0},
    {"1Fh", false, 0},
    {"1h", false, 0},
    {"0x1", false, 0},
    {"12a", false, 0},
    {std::string("1\0"
                 "2",
                 3),
     false, 0},
};

TEST(ParseUInt64From, AcceptsBareDigitsOnly) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts at 99, a value no row expects, so an output left unwritten shows.
    uint64_t narrow = 99;
    EXPECT_EQ(ParseUInt64FromString(c.text, narrow), c.accepted);
    uint64_t wide = 99;
    EXPECT_EQ(ParseUInt64FromU16(std::u16string(c.text.begin(), c.text.end()), wide), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(narrow, c.value);
      EXPECT_EQ(wide, c.value);
    }
  }
}

TEST(ParseUInt64From, RefusedTextGivesZero) {
  uint64_t value = 99;
  EXPECT_FALSE(ParseUInt64FromString("abc", value));
  EXPECT_EQ(value, 0u);
  value = 99;
  EXPECT_FALSE(ParseUInt64FromU16(u"", value));
  EXPECT_EQ(value, 0u);
}

}  // namespace
