/*
 * Writes unsigned numbers as decimal UTF-16 digits and reads numbers back from text. The two
 * public parsers differ only in character width and share one template: it looks at the end of the
 * text to choose the radix, then checks and accumulates in a single pass from the left. Failure is
 * reported by the return value alone.
 */
#include "plugin/foundation/text/number_text.h"

#include <string_view>

namespace {

template <typename Char>
bool IsHexMark(Char c) {
  return c == 'h' || c == 'H';
}

// The value of a digit or letter, or a value no radix accepts.
template <typename Char>
uint32_t DigitValue(Char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Larger than any 8-bit radix, so the reader's digit >= radix test refuses it.
  return 0xFFFFFFFF;
}

}  // namespace

void FormatUInt32Text(char16_t* buffer, uint32_t value, uint32_t flags) {
  if ((flags & kNumberTextClearField) != 0) {
    // Touches all ten units however short the number is.
    for (int i = 0; i < 10; ++i) buffer[i] = u' ';
  }
  size_t at = 0;
  bool written = false;
  for (uint32_t divisor = 1000000000; divisor >= 10; divisor /= 10) {
    const uint32_t digit = value / divisor;
    value %= divisor;
    if (digit != 0 || written) {
      buffer[at++] = static_cast<char16_t>(u'0' + digit);
      written = true;
    } else if ((flags & kNumberTextPadWithBlanks) != 0) {
      buffer[at++] = u' ';
    }
  }
  // The last digit is written unconditionally, so 0 gives "0". With padding, 42 passes seven
  // larger divisors and the hundreds as eight blanks, then writes 4 and 2.
  buffer[at++] = static_cast<char16_t>(u'0' + value);
  if ((flags & kNumberTextTerminate) != 0) buffer[at] = 0;
}

namespace {

// One reader for both text widths, so the UTF-16 and the 8-bit parsers cannot drift apart.
template <typename Char>
bool ParseNumber(uint64_t& result, std::basic_string_view<Char> view, uint8_t radix_argument) {
  if (view.empty()) return false;
  uint64_t radix = radix_argument;
  const bool decimal_rules = radix_argument == 10;
  if (decimal_rules) {
    // The radix must be known before the first digit: in "ffh" the f is valid only because of the
    // final h. Only the last nonblank unit decides.
    for (size_t i = view.size() - 1; i >= 1; --i) {
      if (view[i] == ' ') continue;
      if (IsHexMark(view[i])) radix = 16;
      break;
    }
  }
  size_t i = 0;
  while (i < view.size() && view[i] == ' ') ++i;
  result = 0;
  bool only_blanks_may_follow = false;
  bool prefix_seen = false;
  size_t digits = 0;               // since the start
  size_t digits_after_prefix = 0;  // since the last prefix
  for (; i < view.size(); ++i) {
    const Char c = view[i];
    if (c == ' ') {
      only_blanks_may_follow = true;
      continue;
    }
    // Refuses signs, points and tabs, and also bytes above 0x7F where char is signed and they are
    // negative.
    if (only_blanks_may_follow || c <= '/') return false;
    if (decimal_rules && IsHexMark(c)) {
      if (prefix_seen) return false;
      only_blanks_may_follow = true;
      continue;
    }
    if (decimal_rules && (c == 'x' || c == 'X')) {
      // Only zeros may precede the x: "00x5" is 5, while "1x5" fails because result is already 1.
      if (digits == 0 || result != 0 || prefix_seen) return false;
      radix = 16;
      prefix_seen = true;
      digits_after_prefix = 0;
      continue;
    }
    const uint64_t digit = DigitValue(c);
    if (digit >= radix) return false;
    // For 18446744073709551616 the product 18446744073709551610 still fits, and adding the final 6
    // overflows.
    if (__builtin_mul_overflow(result, radix, &result) ||
        __builtin_add_overflow(result, digit, &result)) {
      return false;
    }
    ++digits;
    ++digits_after_prefix;
  }
  // Refuses blanks alone, a lone "h", and "0x", whose prefix reset the count.
  return digits_after_prefix > 0;
}

}  // namespace

bool ParseNumberText(uint64_t& result, const char16_t* text, uint8_t radix) {
  return ParseNumber(result, std::u16string_view(text), radix);
}

bool ParseUInt64(uint64_t& result, const char* text, uint8_t radix) {
  return ParseNumber(result, std::string_view(text), radix);
}
