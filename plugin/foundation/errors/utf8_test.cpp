/*
 * Checks the UTF-8 and UTF-16 conversions in both directions, mostly by tables of input, expected
 * output and, for decoding, the expected verdict. Separate tests cover what the tables leave out:
 * lengths that cut a sequence, null pointers, the raised error, byte widening and the forms that
 * keep zeros.
 */
#include "plugin/foundation/errors/utf8.h"

#include <gtest/gtest.h>

#include <memory>

#include "plugin/foundation/errors/message_ids.h"

namespace {

struct ToUtf8Case {
  const char* label;
  std::u16string source;
  // Units to offer to the converter; `kUpToTerminator` relies on the zero that `c_str()` supplies.
  uint32_t length;
  std::string expected;
};

const ToUtf8Case kToUtf8Cases[] = {
    {"ascii", u"Ab", kUpToTerminator, "Ab"},
    {"two bytes", u"\u00E9", kUpToTerminator, "\xC3\xA9"},
    {"three bytes", u"\u20AC", kUpToTerminator, "\xE2\x82\xAC"},
    {"pair", std::u16string{0xD83D, 0xDE00}, kUpToTerminator, "\xF0\x9F\x98\x80"},
    {"lone high", std::u16string{0xD800}, kUpToTerminator, "\xED\xA0\x80"},
    {"lone low", std::u16string{0xDC00}, kUpToTerminator, "\xED\xB0\x80"},
    {"high cut by length", std::u16string{0xD83D, 0xDE00}, 1, "\xED\xA0\xBD"},
    {"stops at zero", std::u16string{u'a', 0, u'b'}, 3, "a"},
};

TEST(Utf16ToUtf8, EncodesByTheTable) {
  for (const auto& c : kToUtf8Cases) {
    SCOPED_TRACE(c.label);
    // Old content shows that the target is replaced rather than appended to.
    std::string out = "old";
    EXPECT_TRUE(Utf16ToUtf8(out, c.source.c_str(), c.length));
    EXPECT_EQ(out, c.expected);
  }
}

struct ToUtf16Case {
  const char* label;
  std::string source;
  std::u16string expected;
  // The expected return value; the decoded text is compared even when this is false.
  bool well_formed;
};

// Some literals are split because a hex escape takes every hex digit that follows: "\x80A" in one
// piece would be read as a single escape.
const ToUtf16Case kToUtf16Cases[] = {
    {"ascii", "Ab", u"Ab", true},
    {"two bytes", "\xC3\xA9", u"\u00E9", true},
    {"pair", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}, true},
    {"surrogate range kept", "\xED\xA0\x80", std::u16string{0xD800}, true},
    {"overlong two", std::string("\xC0\x80", 2), std::u16string(1, 0), false},
    {"overlong three", std::string("\xE0\x80\x80", 3), std::u16string(1, 0), false},
    {"overlong four", std::string("\xF0\x80\x80\x80", 4), std::u16string(1, 0), false},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", false},
    {"continuation in lead",
     "\x80"
     "A",
     u"\uFFFD"
     u"A",
     false},
    {"cut by length", "\xC3", u"\uFFFD", false},
    {"cut by other byte",
     "\xE2\x82"
     "A",
     u"\uFFFD\uFFFD"
     u"A",
     false},
    {"lead F8", "\xF8", u"\uFFFD", false},
};

TEST(Utf8ToUtf16, DecodesByTheTable) {
  for (const auto& c : kToUtf16Cases) {
    SCOPED_TRACE(c.label);
    std::u16string out = u"old";
    EXPECT_EQ(Utf8ToUtf16(out, c.source.data(), static_cast<uint32_t>(c.source.size())),
              c.well_formed);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Utf8ToUtf16, LengthCutsASequence) {
  std::u16string out;
  // The length ends between the lead byte and its continuation, so the lead alone becomes a
  // replacement although the next byte is in memory.
  EXPECT_FALSE(Utf8ToUtf16(out, "\xC3\xA9", 1));
  EXPECT_EQ(out, u"\uFFFD");
  EXPECT_TRUE(Utf8ToUtf16(out, "ab\0cd", 5));
  EXPECT_EQ(out, u"ab");
}

TEST(ConvertFromUtf8, InvalidByteRaises) {
  EXPECT_EQ(ConvertFromUtf8("caf\xC3\xA9"), u"caf\u00E9");
  try {
    ConvertFromUtf8("bad\xFF");
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kUtf8ToUtf16ErrorCode);
    EXPECT_EQ(error.GetText(), u"Failed to convert text from UTF-8 to UTF-16.");
    // The site id is the site constant of the converter plus its fixed line number, 32.
    EXPECT_EQ(error.GetRecord()->site_id, 0x1CD7BDF5493610A6ull + 32);
  }
}

TEST(ConvertToUtf8, StopsAtAZeroUnit) {
  EXPECT_EQ(ConvertToUtf8(std::u16string{u'a', 0, u'b'}), "a");
}

TEST(StringConversions, NullGivesEmpty) {
  EXPECT_EQ(Utf8ToUtf16String(nullptr), u"");
  EXPECT_EQ(Utf16ToUtf8String(nullptr), "");
  EXPECT_EQ(Utf16ToUtf8String(u"\u00E9"), "\xC3\xA9");
  // Unlike `ConvertFromUtf8`, this form does not raise on a bad byte; the replacement is the only
  // sign of it.
  EXPECT_EQ(Utf8ToUtf16String("\xFF"), u"\uFFFD");
}

TEST(WidenAnsiText, OneUnitPerByte) {
  // The array form of the pointer frees with delete[], as the function's contract asks.
  std::unique_ptr<char16_t[]> wide(WidenAnsiText("A\xE9"));
  EXPECT_EQ(std::u16string(wide.get()), (std::u16string{0x41, 0xE9}));
  std::unique_ptr<char16_t[]> empty(WidenAnsiText(""));
  // Empty text still yields an array, holding just the terminator, which sets it apart from null.
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(WidenAnsiText(nullptr), nullptr);
}

}  // namespace

TEST(Utf8Whole, KeepsZeroUnitsBothWays) {
  // The explicit length is needed, as the constructor would otherwise stop at the embedded zero.
  const std::u16string text(u"a\0\u00e9\xD800z", 5);
  // The leading "x" shows that the function appends; `substr(1)` drops it again before decoding.
  std::string utf8 = "x";
  AppendUtf8Whole(utf8, text);
  EXPECT_EQ(utf8, std::string("xa\0\xC3\xA9\xED\xA0\x80z", 9));
  std::u16string back;
  EXPECT_TRUE(Utf8ToUtf16Whole(back, std::string_view(utf8).substr(1)));
  EXPECT_EQ(back, text);
  EXPECT_FALSE(Utf8ToUtf16Whole(back, "\xFF"));
  EXPECT_EQ(back, u"\xFFFD");
}
