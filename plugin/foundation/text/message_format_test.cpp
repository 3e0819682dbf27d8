/*
 * Pins down how message templates are expanded and how numbers become message text, then checks
 * the errors built from such texts. The expansion rules sit in one table walked by a single test.
 * The later tests provoke errors through the checked conversions and Optional, catch them as
 * Common::Error and compare code, text and recorded site. Recorded line numbers and site ids are
 * compared exactly, so changing one at a raise site breaks a test here.
 */
#include "plugin/foundation/text/message_format.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/optional.h"

namespace {

// Cuts each UTF-16 unit down to one char, which is readable for ASCII only; that is enough for
// labelling a failing case.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

struct ExpansionCase {
  const char16_t* format;
  std::vector<std::u16string> arguments;
  const char16_t* expected;
};

// A brace that opens no {digits} group is plain text: in "{{0}" the first brace stays and the {0}
// after it becomes x. An index without an argument stops the expansion but keeps what was already
// replaced, so "{0} and {2}" still starts with a. 4294967296 is 2^32, whose low 32 bits are 0, so
// it selects argument 0.
const ExpansionCase kExpansionCases[] = {
    {u"{0} of {1}", {u"5", u"7"}, u"5 of 7"},
    {u"{1}{0}{1}", {u"a", u"b"}, u"bab"},
    {u"{2} and {0}", {u"a", u"b"}, u"{2} and {0}"},  // first out-of-range placeholder ends it
    {u"{0} and {2}", {u"a", u"b"}, u"a and {2}"},
    {u"{a} {} {1a} } {0}", {u"x"}, u"{a} {} {1a} } x"},
    {u"{{0}", {u"x"}, u"{x"},
    {u"{0}{1}", {u"{1}", u"y"}, u"{1}y"},  // inserted text is never expanded again
    {u"{00}", {u"zero"}, u"zero"},
    {u"{4294967296}", {u"wrapped"}, u"wrapped"},  // the index is the value's low 32 bits
    {u"", {u"a"}, u""},
    {u"no placeholders", {}, u"no placeholders"},
    {u"{0", {u"a"}, u"{0"},
};

TEST(FormatMessageText, ExpandsPlaceholdersByTheRules) {
  for (const auto& c : kExpansionCases) {
    SCOPED_TRACE(Narrow(c.format));
    EXPECT_EQ(FormatMessageText(c.format, c.arguments), c.expected);
  }
}

TEST(NumberTexts, AreUnsignedDecimalWithoutGrouping) {
  EXPECT_EQ(ByteToText(255), u"255");
  EXPECT_EQ(UInt32ToText(0), u"0");
  // The largest value of the width: a detour through a signed or narrower type would show as wrong
  // digits.
  EXPECT_EQ(UInt32ToText(4294967295u), u"4294967295");
  EXPECT_EQ(UInt64ToText(18446744073709551615ull), u"18446744073709551615");
  EXPECT_EQ(Int64ToText(-42), u"-42");
  // Single quotes are plain text here; they do not protect a placeholder as they do in ICU message
  // patterns.
  EXPECT_EQ(FormatMessageWithNumber(u"rank '{0}'", 17), u"rank '17'");
  EXPECT_EQ(FormatWithInt64(u"tag {0}", 255), u"tag 255");
}

TEST(MakeErrorWithNumbers, CopiesTheExpandedText) {
  const Common::LineTag site{1, "f", "g", 1};
  const Common::Error error =
      MakeErrorWithNumbers(site, 0x15d0034, GetMessageText(kMsgValueOutOfRange), 9, 8, 4);
  // The cast is unchecked and relies on MakeErrorWithNumbers having built a MessageErrorRecord.
  const auto* record = static_cast<const MessageErrorRecord*>(error.GetRecord());
  // The field equals the size of the record itself, so it is an offset to characters lying right
  // behind the fixed part.
  EXPECT_EQ(record->text, sizeof(MessageErrorRecord));
  EXPECT_EQ(error.GetText(), u"Value 9 is out of range. Source type size: 8; Target type size: 4.");
  EXPECT_EQ(MakeErrorWithTwoNumbers(site, 1, u"{0}-{1}", 3, 4).GetText(), u"3-4");
  EXPECT_EQ(MakeErrorWithInt64(site, 1, u"{0}", -1).GetText(), u"-1");
}

TEST(CheckedNumericCast, RejectsValuesAbove32Bits) {
  const Common::LineTag site{100, "f", "Caller", 5};
  // 2^32 - 1 is the last value accepted; the call below tries the next one.
  EXPECT_EQ(CheckedNumericCast(site, 4294967295ull), 4294967295u);
  try {
    CheckedNumericCast(site, 4294967296ull);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kValueOutOfRangeErrorCode);
    // The id is the first field of the caller's tag, so the error points at the caller and not at
    // the cast helper.
    EXPECT_EQ(error.GetRecord()->site_id, 100u);
    EXPECT_EQ(error.GetText(),
              u"Value 4294967296 is out of range. Source type size: 8; Target type size: 4.");
  }
}

TEST(CheckedNarrowToUInt16, RejectsValuesOutside16BitsPrintedWithTheirSign) {
  const Common::LineTag site{100, "f", "Caller", 5};
  EXPECT_EQ(CheckedNarrowToUInt16(site, 65535u), 65535u);
  EXPECT_EQ(CheckedNarrowToUInt16(site, 0), 0u);
  // -1 and 4294967295 share their low 32 bits, so their different texts show that the full 64-bit
  // value reaches the message.
  const struct {
    int64_t value;
    const char16_t* text;
  } cases[] = {
      {65536, u"Value 65536 is out of range. Source type size: 4; Target type size: 2."},
      {-1, u"Value -1 is out of range. Source type size: 4; Target type size: 2."},
      {4294967295, u"Value 4294967295 is out of range. Source type size: 4; Target type size: 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      CheckedNarrowToUInt16(site, c.value);
      // FAIL would return from the test and leave the remaining cases unrun.
      ADD_FAILURE() << "nothing thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kValueOutOfRangeErrorCode);
      EXPECT_EQ(error.GetText(), c.text);
    }
  }
}

TEST(Optional, GetOfEmptyRaisesAtTheOptionalSite) {
  Core::Optional<int> empty;
  try {
    empty.Get();
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kOptionalValueIsNullErrorCode);
    EXPECT_EQ(error.GetText(), u"The optional value is null.");
    EXPECT_EQ(error.GetRecord()->line, 64);
    // The site id is a constant plus the recorded line, so the 64 appears in both checks.
    EXPECT_EQ(error.GetRecord()->site_id, 0xA88E114E29A6EC64ull + 64);
  }
  // A const object selects the const overload of Get, which records its own line, 71 instead of
  // 64.
  const Core::Optional<int> const_empty;
  try {
    const_empty.Get();
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetRecord()->line, 71);
  }
  const Common::LineTag site{7, "f", "Open", 3};
  try {
    GetOptionalOrThrow(const_empty, site);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetRecord()->site_id, 7u);
  }
}

TEST(Optional, PresentValueIsReturnedAndCopied) {
  Core::Optional<std::string> value(std::string("text"));
  // Looks at the object's first byte, which fixes the layout: the flag comes first, is zero while
  // a value is present and nonzero once empty.
  const auto* flag = reinterpret_cast<const uint8_t*>(&value);
  EXPECT_EQ(*flag, 0);
  EXPECT_EQ(value.Get(), "text");
  EXPECT_EQ(*flag, 0);
  // Copied before the Reset, so the last check shows that the copy holds its own string.
  Core::Optional<std::string> copy = value;
  value.Reset();
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_NE(*flag, 0);
  EXPECT_EQ(copy.Get(), "text");
}

}  // namespace
