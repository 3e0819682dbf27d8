// Filling catalog templates and making errors from them.
//
// A template's placeholders are "{N}" (N decimal); argument i fills {i}. Expansion goes left to
// right and never rescans inserted text; the first placeholder whose index has no argument ends
// the expansion, leaving it and the rest as they are. There are no escapes.
// The "Make" operations copy the expanded text into the error record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"

std::u16string FormatMessageText(std::u16string_view format,
                                 const std::vector<std::u16string>& arguments);

std::u16string FormatWithArgument(std::u16string_view format, const std::u16string& argument);
std::u16string FormatText(const char16_t* format, const std::u16string& argument);
std::u16string FormatWithTwoArguments(std::u16string_view format, const std::u16string& first,
                                      const std::u16string& second);
std::u16string FormatMessageWithNumber(std::u16string_view format, uint32_t number);
std::u16string FormatWithByte(std::u16string_view format, uint8_t number);
std::u16string FormatWithInt64(std::u16string_view format, int64_t number);
// The texts are UTF-8 (null: empty); the number is written in decimal with its sign.
std::u16string FormatMessageWithText(std::u16string_view format, const char* text);
std::u16string FormatMessageWithTextAndNumber(std::u16string_view format, const char* text,
                                              int64_t number);
std::u16string FormatMessageWithTwoTexts(std::u16string_view format, const char* first,
                                         const char* second);

Common::Error MakeErrorWithArgument(const Common::LineTag& site, uint32_t code,
                                    std::u16string_view format, const std::u16string& argument);
Common::Error MakeErrorWithTwoNumbers(const Common::LineTag& site, uint32_t code,
                                      std::u16string_view format, uint64_t first, uint64_t second);
Common::Error MakeErrorWithNumbers(const Common::LineTag& site, uint32_t code,
                                   std::u16string_view format, uint64_t first, uint32_t second,
                                   uint32_t third);
Common::Error MakeErrorWithInt64(const Common::LineTag& site, uint32_t code,
                                 std::u16string_view format, int64_t number);

// Decimal texts: no sign for unsigned values, no grouping, no leading zeros.
std::u16string ByteToText(uint8_t number);
std::u16string UInt32ToText(uint32_t number);
std::u16string UInt64ToText(uint64_t number);
std::u16string Int64ToText(int64_t number);

void AppendNumberArguments(std::vector<std::u16string>& arguments, uint64_t first, uint32_t second,
                           uint32_t third);

// Returns `value` as 32 bits; raises 0x15d0034 "Value {0} is out of range. ..." at `site` with the
// value, 8 and 4 when it does not fit.
uint32_t CheckedNumericCast(const Common::LineTag& site, uint64_t value);
// Returns a 32-bit count, signed or not, as 16 bits; raises the same error with the value (with its
// sign), 4 and 2 when it does not fit.
uint16_t CheckedNarrowToUInt16(const Common::LineTag& site, int64_t value);
inline constexpr uint32_t kValueOutOfRangeErrorCode = 0x15d0034;
