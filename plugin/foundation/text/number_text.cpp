#include "plugin/foundation/text/number_text.h"

#include <string>

namespace {

bool IsHexMark(char16_t c) { return c == u'h' || c == u'H'; }

// The value of a digit or letter, or a value no radix accepts.
uint32_t DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  return 0xFFFFFFFF;
}

}  // namespace

void FormatUInt32Text(char16_t* buffer, uint32_t value, uint32_t flags) {
  if ((flags & kNumberTextClearField) != 0) {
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
  buffer[at++] = static_cast<char16_t>(u'0' + value);
  if ((flags & kNumberTextTerminate) != 0) buffer[at] = 0;
}

bool ParseNumberText(uint64_t& result, const char16_t* text, uint8_t radix_argument) {
  const std::u16string_view view(text);
  if (view.empty()) return false;
  uint64_t radix = radix_argument;
  const bool decimal_rules = radix_argument == 10;
  if (decimal_rules) {
    for (size_t i = view.size() - 1; i >= 1; --i) {
      if (view[i] == u' ') continue;
      if (IsHexMark(view[i])) radix = 16;
      break;
    }
  }
  size_t i = 0;
  while (i < view.size() && view[i] == u' ') ++i;
  result = 0;
  bool only_blanks_may_follow = false;
  bool prefix_seen = false;
  size_t digits = 0;               // since the start
  size_t digits_after_prefix = 0;  // since the last prefix
  for (; i < view.size(); ++i) {
    const char16_t c = view[i];
    if (c == u' ') {
      only_blanks_may_follow = true;
      continue;
    }
    if (only_blanks_may_follow || c <= u'/') return false;
    if (decimal_rules && IsHexMark(c)) {
      if (prefix_seen) return false;
      only_blanks_may_follow = true;
      continue;
    }
    if (decimal_rules && (c == u'x' || c == u'X')) {
      if (digits == 0 || result != 0 || prefix_seen) return false;
      radix = 16;
      prefix_seen = true;
      digits_after_prefix = 0;
      continue;
    }
    const uint64_t digit = DigitValue(c);
    if (digit >= radix) return false;
    if (__builtin_mul_overflow(result, radix, &result) ||
        __builtin_add_overflow(result, digit, &result)) {
      return false;
    }
    ++digits;
    ++digits_after_prefix;
  }
  return digits_after_prefix > 0;
}
