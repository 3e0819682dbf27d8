/*
 * Pins the values and the exact error texts of the integer and boolean parsers. ParseInt runs
 * through a table that mixes accepted and rejected texts, with the limits of each size tested on
 * both sides. Atoi and ParseBool get direct checks, mainly that errors carry their own names.
 * Comparing whole messages means a change of wording fails here too.
 */
#include "agents/base/strconv.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::base {
namespace {

// What Go's strconv gives for each text: the value, or the error text.
struct IntCase {
  std::string_view text;
  int base;
  int bit_size;
  std::int64_t value;
  // Empty means the parse must succeed with `value`; otherwise `value` is not looked at.
  std::string_view error;
};

TEST(ParseInt, MatchesGoValuesAndTexts) {
  // Neighbouring rows reach different checks. "9223372036854775808" fits 64 unsigned bits and
  // fails only at the signed limit, which its negative just meets. Twenty nines fail inside the
  // digit loop: the first nineteen already exceed the base 10 cutoff when the twentieth is read.
  // "zz" in base 36 is 35 * 36 + 35 = 1295.
  const IntCase cases[] = {
      {"42", 10, 64, 42, ""},
      {"+42", 10, 64, 42, ""},
      {"-42", 10, 64, -42, ""},
      {"9223372036854775807", 10, 64, INT64_MAX, ""},
      {"-9223372036854775808", 10, 64, INT64_MIN, ""},
      {"9223372036854775808", 10, 64, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // The value runs out of range before the bad character is reached.
      {"99999999999999999999x", 10, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 10, 64, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"+-1", 10, 64, 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {" 1", 10, 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"0x10", 10, 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"x\"y", 10, 64, 0, R"(strconv.ParseInt: parsing "x\"y": invalid syntax)"},
      // Base 0: the prefix picks the base, underscores group digits.
      {"0x1F", 0, 64, 31, ""},
      {"-0X10", 0, 64, -16, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1_f", 0, 64, 31, ""},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_10", 0, 64, 0, R"(strconv.ParseInt: parsing "_10": invalid syntax)"},
      {"10_", 0, 64, 0, R"(strconv.ParseInt: parsing "10_": invalid syntax)"},
      {"abc", 0, 64, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      // Other sizes and bases.
      {"127", 10, 8, 127, ""},
      {"-128", 10, 8, -128, ""},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"zz", 36, 64, 1295, ""},
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
  };
  for (const IntCase& c : cases) {
    // Names the row in a failure, since the assertions share the same lines for all rows.
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    auto got = ParseInt(c.text, c.base, c.bit_size);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.value);
    } else {
      // The streamed value is evaluated only when the assertion fails, that is, when there is a
      // value to print.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Atoi, NamesItselfAndKeepsToInt) {
  // Both texts have the magnitude 2^31, which a 32-bit int holds only as a negative.
  EXPECT_EQ(*Atoi("-2147483648"), INT32_MIN);
  EXPECT_EQ(Atoi("2147483648").error().Message(),
            R"(strconv.Atoi: parsing "2147483648": value out of range)");
  // Atoi fixes base 10, so the prefix is not recognised and 'x' is a bad digit.
  EXPECT_EQ(Atoi("0x1").error().Message(), R"(strconv.Atoi: parsing "0x1": invalid syntax)");
}

TEST(ParseBool, AcceptsGoSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t));
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f));
  // Case is matched per listed spelling and spaces are not trimmed, so "tRUE" and " true" fail
  // like any other word.
  for (std::string_view bad : {"", "yes", "tRUE", " true"}) {
    EXPECT_EQ(ParseBool(bad).error().Message(),
              "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace agent::base
