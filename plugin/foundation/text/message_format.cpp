/*
 * Fills numbered placeholders in UTF-16 templates and builds error records from the result. The
 * formatting helpers first turn numbers and UTF-8 texts into UTF-16 strings, then hand them to
 * FormatMessageText, where the position in the list decides which placeholder a value fills. The
 * error makers get there through MakeExpandedError, which passes the finished text on with the
 * site and code. The two checked casts throw such an error rather than drop high bits. The code
 * here keeps no state between calls.
 */
#include "plugin/foundation/text/message_format.h"

#include <cinttypes>
#include <cstdio>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/string_utils.h"

namespace {

// Accepts ASCII digits alone, not those of other scripts; the narrowing of placeholder digits to
// char further down relies on this.
bool IsAsciiDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// Widening unit by unit is correct because the input is snprintf output made of ASCII digits and
// perhaps a minus sign. It is no general UTF-8 conversion.
std::u16string WidenDigits(const char* digits) {
  std::u16string text;
  for (; *digits != 0; ++digits) text.push_back(static_cast<char16_t>(*digits));
  return text;
}

Common::Error MakeExpandedError(const Common::LineTag& site, uint32_t code,
                                std::u16string_view format,
                                const std::vector<std::u16string>& arguments) {
  // A temporary string is never inside the catalog, so the builder copies it.
  const std::u16string text = FormatMessageText(format, arguments);
  return InitErrorWithMessage(site, code, text.c_str());
}

}  // namespace

// Replaces placeholders in a private copy while scan marks where the search resumes. With "{0} of
// {1}" and the arguments "{1}" and "9", the first step gives "{1} of {1}" with scan at 3, so the
// inserted "{1}" is passed over and the result is "{1} of 9".
std::u16string FormatMessageText(std::u16string_view format,
                                 const std::vector<std::u16string>& arguments) {
  std::u16string text(format);
  size_t scan = 0;
  while (true) {
    size_t open = text.find(u'{', scan);
    if (open == std::u16string::npos) return text;
    size_t digits_end = open + 1;
    while (digits_end < text.size() && IsAsciiDigit(text[digits_end])) ++digits_end;
    if (digits_end == open + 1) {
      // Moves on by the brace alone, so in "{{0}" the second brace can still open a placeholder.
      scan = open + 1;  // "{" not followed by a digit is ordinary text
      continue;
    }
    if (digits_end >= text.size() || text[digits_end] != u'}') {
      // Resumes at the unit that broke the number, not behind it: in "{12{0}" that unit is the
      // brace that opens "{0}".
      scan = digits_end;  // digits not closed by "}" are ordinary text
      continue;
    }
    std::string digits;
    for (size_t i = open + 1; i < digits_end; ++i) digits.push_back(static_cast<char>(text[i]));
    uint32_t index = 0;
    ParseDecimalUInt32(digits.data(), static_cast<uint32_t>(digits.size()), index);
    // Ends the whole expansion, not just this placeholder: with one argument "{5} {0}" comes back
    // unchanged, although "{0}" could be filled.
    if (index >= arguments.size()) return text;
    // The replaced length takes in both braces. For "{12}" found at 4, digits_end is 7 and the
    // length is 7 + 1 - 4 = 4.
    text.replace(open, digits_end + 1 - open, arguments[index]);
    // Measured by the inserted text, since the replacement may lengthen or shorten the string. An
    // empty argument leaves scan at open, where the following text now begins.
    scan = open + arguments[index].size();
  }
}

std::u16string FormatWithArgument(std::u16string_view format, const std::u16string& argument) {
  return FormatMessageText(format, {argument});
}

std::u16string FormatText(const char16_t* format, const std::u16string& argument) {
  return FormatMessageText(format, {argument});
}

std::u16string FormatWithTwoArguments(std::u16string_view format, const std::u16string& first,
                                      const std::u16string& second) {
  return FormatMessageText(format, {first, second});
}

std::u16string FormatMessageWithNumber(std::u16string_view format, uint32_t number) {
  return FormatMessageText(format, {UInt32ToText(number)});
}

std::u16string FormatWithByte(std::u16string_view format, uint8_t number) {
  return FormatMessageText(format, {ByteToText(number)});
}

std::u16string FormatWithInt64(std::u16string_view format, int64_t number) {
  return FormatMessageText(format, {Int64ToText(number)});
}

std::u16string FormatMessageWithText(std::u16string_view format, const char* text) {
  return FormatMessageText(format, {Utf8ToUtf16String(text)});
}

std::u16string FormatMessageWithTextAndNumber(std::u16string_view format, const char* text,
                                              int64_t number) {
  return FormatMessageText(format, {Utf8ToUtf16String(text), Int64ToText(number)});
}

std::u16string FormatMessageWithTwoTexts(std::u16string_view format, const char* first,
                                         const char* second) {
  return FormatMessageText(format, {Utf8ToUtf16String(first), Utf8ToUtf16String(second)});
}

Common::Error MakeErrorWithArgument(const Common::LineTag& site, uint32_t code,
                                    std::u16string_view format, const std::u16string& argument) {
  return MakeExpandedError(site, code, format, {argument});
}

// Both values are taken as unsigned, so a negative number converted by the caller would print as a
// large positive one; MakeErrorWithInt64 keeps the sign.
Common::Error MakeErrorWithTwoNumbers(const Common::LineTag& site, uint32_t code,
                                      std::u16string_view format, uint64_t first, uint64_t second) {
  return MakeExpandedError(site, code, format, {UInt64ToText(first), UInt64ToText(second)});
}

Common::Error MakeErrorWithNumbers(const Common::LineTag& site, uint32_t code,
                                   std::u16string_view format, uint64_t first, uint32_t second,
                                   uint32_t third) {
  std::vector<std::u16string> arguments;
  AppendNumberArguments(arguments, first, second, third);
  return MakeExpandedError(site, code, format, arguments);
}

Common::Error MakeErrorWithInt64(const Common::LineTag& site, uint32_t code,
                                 std::u16string_view format, int64_t number) {
  return MakeExpandedError(site, code, format, {Int64ToText(number)});
}

// Widened to 64 bits, the byte is printed as a number and not as a character: 65 gives "65", not
// "A".
std::u16string ByteToText(uint8_t number) { return UInt64ToText(number); }

std::u16string UInt32ToText(uint32_t number) { return UInt64ToText(number); }

std::u16string UInt64ToText(uint64_t number) {
  // Large enough for the longest value: UINT64_MAX has 20 digits, plus the NUL.
  char digits[30];
  std::snprintf(digits, sizeof(digits), "%" PRIu64, number);
  return WidenDigits(digits);
}

std::u16string Int64ToText(int64_t number) {
  // The longest text here is INT64_MIN, with a minus sign, 19 digits and the NUL.
  char digits[30];
  std::snprintf(digits, sizeof(digits), "%" PRId64, number);
  return WidenDigits(digits);
}

// Appends without clearing, so the numbers take the next free placeholder indexes: "{0}" to "{2}"
// for an empty list, "{1}" to "{3}" when one argument is already there.
void AppendNumberArguments(std::vector<std::u16string>& arguments, uint64_t first, uint32_t second,
                           uint32_t third) {
  arguments.push_back(UInt64ToText(first));
  arguments.push_back(UInt32ToText(second));
  arguments.push_back(UInt32ToText(third));
}

// The range is tested before the cast, which would otherwise drop the high half silently:
// 4294967296 would turn into 0. UINT32_MAX itself passes.
uint32_t CheckedNumericCast(const Common::LineTag& site, uint64_t value) {
  if (value > UINT32_MAX) {
    throw MakeErrorWithNumbers(site, kValueOutOfRangeErrorCode, GetMessageText(kMsgValueOutOfRange),
                               value, sizeof(uint64_t), sizeof(uint32_t));
  }
  return static_cast<uint32_t>(value);
}

// The 64-bit parameter holds signed and unsigned 32-bit counts without changing their value, so -1
// and 4294967295 stay distinct and both are refused. 0 and 65535 are the outermost values
// accepted.
uint16_t CheckedNarrowToUInt16(const Common::LineTag& site, int64_t value) {
  if (value < 0 || value > UINT16_MAX) {
    // The sizes are those of the 32-bit counts callers narrow; the value keeps its sign, so a
    // negative count reads as such rather than as its unsigned image.
    throw MakeExpandedError(
        site, kValueOutOfRangeErrorCode, GetMessageText(kMsgValueOutOfRange),
        {Int64ToText(value), UInt32ToText(sizeof(uint32_t)), UInt32ToText(sizeof(uint16_t))});
  }
  return static_cast<uint16_t>(value);
}
