// String helpers: case mapping (ICU, full mapping, default locale), comparisons, number tests and
// parsing, environment access, error-code parts and the code-page converter. Reentrant.
#pragma once

#include <cstdint>
#include <string>

// Map in place; false (text unchanged) when ICU reports a failure.
bool ToUpperInPlace(std::u16string& text);
bool ToLowerInPlace(std::u16string& text);
// Mapped copies; raise 0x15d0002 when the mapping fails.
std::u16string ToUpper(const std::u16string& text);
std::u16string ToLower(const std::u16string& text);
inline constexpr uint32_t kCaseMappingErrorCode = 0x15d0002;
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);

bool StartsWith(std::u16string_view text, std::u16string_view prefix);
bool EndsWith(std::u16string_view text, std::u16string_view suffix);

// An optional sign and one or more ASCII digits, nothing else (no blanks).
bool IsNumber(std::string_view text);
bool IsNumberWide(std::u16string_view text);

// strtoull in base 10 over at most 63 bytes (stopping at a NUL); never reports an error.
void ParseDecimalUInt64(const char* bytes, uint32_t length, uint64_t& result);
void ParseDecimalUInt32(const char* bytes, uint32_t length, uint32_t& result);

// The variable's value decoded from UTF-8; unset or not well-formed: empty.
std::u16string GetEnvVar(const char16_t* name);

inline uint32_t GetErrorFacility(uint32_t code) { return code >> 16; }
inline uint32_t GetErrorNumber(uint32_t code) { return code & 0xFFFF; }

// Bytes in the catalog's code page, up to the first NUL within `length` (-1: up to the NUL).
// False and an empty target when ICU fails.
bool MultibyteToUtf16(std::u16string& target, const char* bytes, int32_t length);
