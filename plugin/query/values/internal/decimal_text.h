// Plain decimal digits to a 64-bit number: one or more of "0"-"9" and nothing else (no sign, no
// blanks, no radix prefix), at most 18446744073709551615. Leading zeros are allowed.
#pragma once

#include <cstdint>
#include <string_view>

namespace AppBackup::Detail {

template <class Char>
bool ParseDecimalDigits(std::basic_string_view<Char> text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (const Char c : text) {
    if (c < Char('0') || c > Char('9')) return false;
    const auto digit = static_cast<std::uint64_t>(c - Char('0'));
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

}  // namespace AppBackup::Detail
