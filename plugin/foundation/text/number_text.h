// Unsigned numbers as text and back.
#pragma once

#include <cstdint>

inline constexpr uint32_t kNumberTextPadWithBlanks = 1;  // right-align in a field of 10
inline constexpr uint32_t kNumberTextClearField = 2;     // blank the 10-unit field first
inline constexpr uint32_t kNumberTextTerminate = 4;      // write a zero unit after the digits

// Writes the decimal digits of `value` from the start of `buffer` (room for 11 units).
void FormatUInt32Text(char16_t* buffer, uint32_t value, uint32_t flags);

// True when `text` is a number in `radix` (2 to 36), its value in `result`. Blanks may surround
// it. With radix 10 a trailing "h" or a "0x" prefix selects hexadecimal. Signs, points and values
// beyond 64 bits are not numbers. An empty text leaves `result` as it was; after any other false it
// holds a partial value.
bool ParseNumberText(uint64_t& result, const char16_t* text, uint8_t radix);
// The same rules over 8-bit text (zero-terminated).
bool ParseUInt64(uint64_t& result, const char* text, uint8_t radix);
