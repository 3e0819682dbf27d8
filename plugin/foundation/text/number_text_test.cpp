#include "plugin/foundation/text/number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
  std::u16string text;
  uint8_t radix;
  bool accepted;
  uint64_t value;
};

const ParseCase kParseCases[] = {
    {u"123", 10, true, 123},
    {u"  123  ", 10, true, 123},
    {u"12 3", 10, false, 0},
    {u"ffh", 10, true, 255},
    {u"FFH ", 10, true, 255},
    {u"0x1F", 10, true, 31},
    {u"00x5", 10, true, 5},
    {u"0x", 10, false, 0},
    {u"0xffh", 10, false, 0},
    {u"h", 10, false, 0},
    {u"0h", 10, true, 0},
    {u"1x5", 10, false, 0},
    {u"x5", 10, false, 0},
    {u"0x1x2", 10, false, 0},
    {u"5h6", 10, false, 0},
    {u"-5", 10, false, 0},
    {u"12a", 10, false, 0},
    {u"1.5", 10, false, 0},
    {u"   ", 10, false, 0},
    {u"1f", 16, true, 31},
    {u"5h", 16, false, 0},
    {u"0x1F", 16, false, 0},
    {u"777", 8, true, 511},
    {u"8", 8, false, 0},
    {u"z", 36, true, 35},
    {u"101", 2, true, 5},
    {u"18446744073709551615", 10, true, 18446744073709551615ull},
    {u"18446744073709551616", 10, false, 0},
};

TEST(ParseNumberText, FollowsTheRules) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()) + " radix " + std::to_string(c.radix));
    uint64_t result = 99;
    EXPECT_EQ(ParseNumberText(result, c.text.c_str(), c.radix), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(result, c.value);
    }
  }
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

  std::u16string field(11, u'#');
  FormatUInt32Text(field.data(), 7, kNumberTextClearField);
  EXPECT_EQ(field, u"7         #");
  FormatUInt32Text(field.data(), 305, 0);
  EXPECT_EQ(field, u"305       #");
}

}  // namespace
