// Percent encoding of URI texts and the conversions between their UTF-16 and UTF-8 forms. Escapes
// are made and read on the UTF-8 bytes; the encoder writes lower-case hexadecimal digits, the
// decoder takes both cases. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

// Allowed sets: each bit lets one group of characters stay unencoded.
inline constexpr uint32_t kAllowSeparators = 0x001;  // "/" and "\"
inline constexpr uint32_t kAllowQuestionMark = 0x002;
inline constexpr uint32_t kAllowColon = 0x004;
inline constexpr uint32_t kAllowAmpersand = 0x008;
inline constexpr uint32_t kAllowEquals = 0x010;
inline constexpr uint32_t kAllowPlus = 0x020;
inline constexpr uint32_t kAllowAt = 0x040;
inline constexpr uint32_t kAllowPercent = 0x080;
inline constexpr uint32_t kAllowSemicolon = 0x100;

// Error codes of the URI code.
inline constexpr uint32_t kUriEmptyError = 0x260001;
inline constexpr uint32_t kUriInvalidError = 0x260002;
inline constexpr uint32_t kUriConversionError = 0x260003;
inline constexpr uint32_t kUriComponentError = 0x260004;
inline constexpr uint32_t kUriPercentSymbolError = 0x260005;
inline constexpr uint32_t kUriDecodeError = 0x260006;

// Whether a printable byte (0x20 to 0x7E) may stay unencoded under `allowed`. Space, '"', '#',
// '<', '>', '[', ']', '^', '`', '{' and '}' never may; the bytes of the set table only with their
// bit; all other printable bytes always.
bool IsSymbolAllowed(unsigned char byte, uint32_t allowed);
// "0" to "9", "a" to "f".
std::string HexDigitToString(uint32_t value);
// The value of a hexadecimal digit of either case; raises 0x260005 naming the byte otherwise.
uint32_t StringToHexDigit(char byte);

std::string EncodeSymbols(const std::string& text, uint32_t allowed);
// Raw bytes, not checked as UTF-8. A '%' among the last two bytes stays as it is; a bad digit
// raises 0x260006 with the 0x260005 as cause.
std::string DecodeSymbols(const std::string& text);

// UTF-8 to UTF-16, up to the first NUL; raises 0x260003 for bytes that are not UTF-8.
std::u16string ToString(const std::string& text);
// UTF-16 to UTF-8, up to the first NUL; never fails.
std::string ToNarrowString(const std::u16string& text);

std::u16string EncodeUriString(const std::u16string& text, uint32_t allowed);
// Raises 0x260006 for a bad escape and 0x260003 when the decoded bytes are not UTF-8.
std::u16string DecodeUriString(const std::u16string& text);

bool IsPathSeparator(char16_t c);
