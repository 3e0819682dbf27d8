/*
 * Checks the string helpers mostly through small tables and literal pairs, with weight on edge
 * cases: lone signs, overflow, embedded NULs, malformed UTF-8 and mappings that change the length.
 * The converter test relies on the message catalog naming code page 850, and the environment test
 * changes variables of the running process.
 */
#include "plugin/foundation/text/string_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(IsNumber, AcceptsOnlySignAndDigits) {
  const struct {
    const char* text;
    bool expected;
  } kCases[] = {{"0", true},    {"-5", true},   {"+12", true},  {"", false},
                {"+", false},   {"-", false},   {" 5", false},  {"5 ", false},
                {"1.5", false}, {"+-1", false}, {"12a", false}, {"007", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsNumber(c.text), c.expected);
    const std::string narrow(c.text);
    // Widening byte by byte is enough because the cases are plain ASCII.
    EXPECT_EQ(IsNumberWide(std::u16string(narrow.begin(), narrow.end())), c.expected);
  }
}

TEST(ParseDecimal, FollowsStrtoull) {
  // Results are the low 32 bits of the 64-bit value. 4294967297 is 2^32 + 1 and gives 1, while
  // strtoull negates -1 to all ones, which leaves 0xFFFFFFFF.
  const struct {
    const char* text;
    uint32_t length;
    uint32_t expected;
  } kCases[] = {{"4294967297", 10, 1},
                {"12x", 3, 12},
                {"", 0, 0},
                {"  42", 4, 42},
                {"123", 2, 12},
                {"-1", 2, 0xFFFFFFFF},
                {"9\0"
                 "9",
                 3, 9}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A non-zero start shows that the result is written even when there are no digits.
    uint32_t result = 77;
    ParseDecimalUInt32(c.text, c.length, result);
    EXPECT_EQ(result, c.expected);
  }
  uint64_t big = 0;
  const std::string many_digits(70, '1');  // only 63 digits are read
  ParseDecimalUInt64(many_digits.c_str(), static_cast<uint32_t>(many_digits.size()), big);
  // Sixty-three ones still exceed 64 bits, so strtoull returns its maximum.
  EXPECT_EQ(big, UINT64_MAX);
}

TEST(CaseMapping, UsesFullMapping) {
  EXPECT_TRUE(EqualsIgnoreCase(u"stra\u00DFe", u"STRASSE"));
  EXPECT_FALSE(EqualsIgnoreCase(u"abc", u"abd"));
  EXPECT_EQ(ToUpper(u"stra\u00DFe"), u"STRASSE");
  EXPECT_EQ(ToLower(u"\u00C9T\u00C9"), u"\u00E9t\u00E9");
  std::u16string text = u"MiXeD";
  EXPECT_TRUE(ToLowerInPlace(text));
  EXPECT_EQ(text, u"mixed");
}

TEST(StartsAndEndsWith, CompareUnits) {
  EXPECT_TRUE(StartsWith(u"abc", u""));
  EXPECT_TRUE(StartsWith(u"abc", u"ab"));
  EXPECT_FALSE(StartsWith(u"ab", u"abc"));
  EXPECT_TRUE(EndsWith(u"abc", u"bc"));
  EXPECT_FALSE(EndsWith(u"bc", u"abc"));
  EXPECT_TRUE(EndsWith(u"abc", u""));
}

TEST(GetEnvVar, UnsetAndMalformedGiveEmpty) {
  // The last argument 1 replaces a value that is already set. The byte 0xFF below cannot occur in
  // UTF-8, so decoding that variable fails.
  setenv("TARVO_TEST_ENV_GOOD", "caf\xC3\xA9", 1);
  setenv("TARVO_TEST_ENV_BAD", "\xFF", 1);
  unsetenv("TARVO_TEST_ENV_UNSET");
  EXPECT_EQ(GetEnvVar(u"TARVO_TEST_ENV_GOOD"), u"caf\u00E9");
  EXPECT_EQ(GetEnvVar(u"TARVO_TEST_ENV_BAD"), u"");
  EXPECT_EQ(GetEnvVar(u"TARVO_TEST_ENV_UNSET"), u"");
}

TEST(ErrorCodeParts, SplitFacilityAndNumber) {
  EXPECT_EQ(GetErrorFacility(0x15d001f), 0x15du);
  EXPECT_EQ(GetErrorNumber(0x15d001f), 0x1fu);
}

TEST(MultibyteToUtf16, ConvertsWithTheCatalogCodePage) {
  // The old content shows that even empty input clears the target.
  std::u16string out = u"old";
  EXPECT_TRUE(MultibyteToUtf16(out, "", -1));
  EXPECT_EQ(out, u"");
  // 0x82 is e-acute in code page 850.
  EXPECT_TRUE(MultibyteToUtf16(out, "caf\x82", -1));
  EXPECT_EQ(out, u"caf\u00E9");
  // The length of 7 spans the whole literal, but the NUL at index 3 ends the text first.
  EXPECT_TRUE(MultibyteToUtf16(out, "abc\0def", 7));
  EXPECT_EQ(out, u"abc");
  EXPECT_TRUE(MultibyteToUtf16(out, "abcdef", 2));
  EXPECT_EQ(out, u"ab");
}

}  // namespace
