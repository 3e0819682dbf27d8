/*
 * Checks reading and writing of unsigned numbers. One table drives the UTF-16 and the 8-bit parser
 * side by side with the same expectations. Separate tests cover bytes beyond ASCII, the result
 * after an empty text, and the formatter's flags, where whole buffers are compared to show which
 * units were touched.
 */
#include "plugin/foundation/text/number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
  std::string text;
  uint8_t radix;
  bool accepted;
  // Compared only for accepted cases; the 0 in a refused row is a filler.
  uint64_t value;
};

// The suffix and prefix rules belong to radix 10 alone: "1Fh" is 31 there but refused with radix
// 16, where h counts as digit 17.
const ParseCase kParseCases[] = {
    {"123", 10, true, 123},
    {"  123  ", 10, true, 123},
    {"12 3", 10, false, 0},
    {"ffh", 10, true, 255},
    {"FFH ", 10, true, 255},
    {"0x1F", 10, true, 31},
    {"00x5", 10, true, 5},
    {"0x", 10, false, 0},
    {"0xffh", 10, false, 0},
    {"h", 10, false, 0},
    {"0h", 10, true, 0},
    {"1x5", 10, false, 0},
    {"x5", 10, false, 0},
    {"0x1x2", 10, false, 0},
    {"5h6", 10, false, 0},
    {"-5", 10, false, 0},
    {"12a", 10, false, 0},
    {"1.5", 10, false, 0},
    {"   ", 10, false, 0},
    {"1f", 16, true, 31},
    {"5h", 16, false, 0},
    {"0x1F", 16, false, 0},
    {"777", 8, true, 511},
    {"8", 8, false, 0},
    {"z", 36, true, 35},
    {"101", 2, true, 5},
    {"18446744073709551615", 10, true, 18446744073709551615ull},
    {"18446744073709551616", 10, false, 0},
    {"1Fh", 10, true, 31},
    {"1fH", 10, true, 31},
    {" 31 ", 10, true, 31},
    {"1F", 10, false, 0},
    {"0x1Fh", 10, false, 0},
    {"+1", 10, false, 0},
    {"\t1", 10, false, 0},
    {"1Fh", 16, false, 0},
    {"1F", 16, true, 31},
};

// Both widths read every case alike: they share one reader.
TEST(ParseNumberText, BothWidthsFollowTheRules) {
  for (const auto& c : kParseCases) {
    // Appending the uint8_t itself would add a character with that code, not its digits.
    SCOPED_TRACE(c.text + " radix " + std::to_string(c.radix));
    // Widening unit by unit is correct because the table is pure ASCII.
    const std::u16string wide(c.text.begin(), c.text.end());
    // No accepted case has the value 99, so a parser that returns true without storing anything is
    // noticed.
    uint64_t wide_result = 99;
    EXPECT_EQ(ParseNumberText(wide_result, wide.c_str(), c.radix), c.accepted);
    uint64_t narrow_result = 99;
    EXPECT_EQ(ParseUInt64(narrow_result, c.text.c_str(), c.radix), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(wide_result, c.value);
      EXPECT_EQ(narrow_result, c.value);
    }
  }
}

TEST(ParseUInt64, RefusesBytesBeyondAscii) {
  uint64_t result = 0;
  EXPECT_FALSE(ParseUInt64(result, "1\xC3\xA9", 10));
  // Radix 36 accepts every ASCII letter, so the refusal is due to the byte itself.
  EXPECT_FALSE(ParseUInt64(result, "\xFF", 36));
}

TEST(ParseNumberText, EmptyTextLeavesResultUntouched) {
  uint64_t result = 99;
  EXPECT_FALSE(ParseNumberText(result, u"", 10));
  EXPECT_EQ(result, 99u);
}

TEST(FormatUInt32Text, WritesDigitsByFlags) {
  char16_t buffer[12];
  FormatUInt32Text(buffer, 0, kNumberTextTerminate);
  EXPECT_EQ(std::u16string(buffer), u"0");
  FormatUInt32Text(buffer, 42, kNumberTextPadWithBlanks | kNumberTextTerminate);
  EXPECT_EQ(std::u16string(buffer), u"        42");
  FormatUInt32Text(buffer, 4294967295u, kNumberTextTerminate);
  EXPECT_EQ(std::u16string(buffer), u"4294967295");

  // The field has ten units; the eleventh is a guard that must survive, which also shows that no
  // terminator is written without its flag.
  std::u16string field(11, u'#');
  FormatUInt32Text(field.data(), 7, kNumberTextClearField);
  EXPECT_EQ(field, u"7         #");
  // Without the clear flag only three units change; the blanks behind them remain from the call
  // before.
  FormatUInt32Text(field.data(), 305, 0);
  EXPECT_EQ(field, u"305       #");
}

}  // namespace
