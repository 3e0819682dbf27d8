/*
 * Pins the percent encoder and decoder, the hexadecimal digit helpers and the UTF-16 wrappers
 * around them. Table-driven cases run each text through one direction and compare the exact
 * result. Failures are caught with Thrown and checked by code, message text, parameters and cause,
 * so a change to any of these shows up here.
 */
#include "plugin/uri/uri_encoding.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace {

using error_testing::Thrown;
using error_testing::WideParameter;

// The sets are sums of the kAllow bits: 5 is separators and colon, 0x38 is ampersand, equals and
// plus, 199 is 1 + 2 + 4 + 64 + 128, and 0x1FF is all nine. Even 0x1FF leaves space, brackets,
// control bytes and UTF-8 bytes encoded.
TEST(EncodeSymbols, KeepsOnlyWhatTheSetAllows) {
  const struct {
    const char* text;
    uint32_t allowed;
    const char* encoded;
  } kCases[] = {
      {"a b/c:d", 1, "a%20b/c%3ad"},
      {"a b/c:d", 5, "a%20b/c:d"},
      {"x=1&y=2", 7, "x%3d1%26y%3d2"},
      {"x=1&y=2", 0x38, "x=1&y=2"},
      {"100%", 1, "100%25"},
      {"100%", 5, "100%25"},
      {"100%", 7, "100%25"},
      {"100%", 0x38, "100%25"},
      {"100%", 199, "100%"},
      {"\xC3\xA9", 199, "%c3%a9"},
      {"\xC3\xA9", 1, "%c3%a9"},
      {"~|!*'(),$", 0, "~|!*'(),$"},
      {"~|!*'(),$", 0x1FF, "~|!*'(),$"},
      {" #[]", 0x1FF, "%20%23%5b%5d"},
      {"\"<>^`{}", 0x1FF, "%22%3c%3e%5e%60%7b%7d"},
      {"\\?@;+", 0, "%5c%3f%40%3b%2b"},
      {"\\?@;+", 199, "\\?@%3b%2b"},
      {"a;b", 0x100, "a;b"},
      {"\x01\x7F", 0x1FF, "%01%7f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.allowed));
    EXPECT_EQ(EncodeSymbols(c.text, c.allowed), c.encoded);
  }
}

// Decoding is a single pass, so %2541 gives %41 and not A. The expected text with a NUL needs an
// explicit length of 3, or it would end after the a.
TEST(DecodeSymbols, DecodesEscapesOnce) {
  const struct {
    std::string text;
    std::string decoded;
  } kCases[] = {
      {"%41%62c", "Abc"}, {"50%", "50%"},         {"50%4", "50%4"},
      {"%2541", "%41"},   {"%c3%A9", "\xC3\xA9"}, {"a%00b", std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeSymbols(c.text), c.decoded);
  }
}

// The symbol is the first bad digit, whether it stands first or second after the percent sign.
TEST(DecodeSymbols, BadDigitsFailWithTheSymbolAsCause) {
  const struct {
    const char* text;
    const char16_t* symbol;
  } kCases[] = {{"%G1", u"G"}, {"%4g", u"g"}, {"ab%zz", u"z"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Common::Error error = Thrown([&] { DecodeSymbols(c.text); });
    ASSERT_EQ(error.GetCode(), kUriDecodeError);
    EXPECT_EQ(error.GetText(), u"Failed to parse URL-encoded string.");
    const ErrorRecord* record = error.GetRecord();
    EXPECT_STREQ(record->operations->GetAnsiParameter(record, "string"), c.text);
    const Common::Error cause = Common::Error::Share(record->cause);
    ASSERT_EQ(cause.GetCode(), kUriPercentSymbolError);
    EXPECT_EQ(cause.GetText(), u"Incorrect symbol after the percent sign (%) in URI.");
    EXPECT_EQ(WideParameter(cause, "symbol"), c.symbol);
  }
}

// The byte 0xFF is a well-formed escape but not UTF-8, so the failure comes from the conversion
// and not from the decoder. The NUL that DecodeSymbols keeps ends the text here.
TEST(DecodeUriString, DecodesToUtf16) {
  EXPECT_EQ(DecodeUriString(u"%c3%a9"), u"é");
  EXPECT_EQ(DecodeUriString(u"a%00b"), u"a");
  EXPECT_EQ(EncodeUriString(u"é /", 1), u"%c3%a9%20/");
  const Common::Error error = Thrown([] { DecodeUriString(u"%ff"); });
  EXPECT_EQ(error.GetCode(), kUriConversionError);
  EXPECT_EQ(error.GetText(), u"Cannot convert the string while parsing URI.");
}

TEST(HexDigits, BothDirections) {
  EXPECT_EQ(HexDigitToString(0), "0");
  EXPECT_EQ(HexDigitToString(11), "b");
  EXPECT_EQ(StringToHexDigit('F'), 15u);
  EXPECT_EQ(StringToHexDigit('f'), 15u);
  EXPECT_EQ(Thrown([] { StringToHexDigit('x'); }).GetCode(), kUriPercentSymbolError);
  EXPECT_TRUE(IsPathSeparator(u'\\'));
  EXPECT_FALSE(IsPathSeparator(u':'));
}

}  // namespace
