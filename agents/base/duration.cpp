#include "agents/base/duration.h"

#include <cstdint>

namespace agent::base {
namespace {

// The digits are produced from the right, so the text is built reversed and turned at the end.

// Writes the low `prec` decimal digits of v as a fraction (trailing zeros and a bare point left
// out) and returns v without them.
std::uint64_t AppendFracReversed(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void AppendIntReversed(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  for (; v > 0; v /= 10) rev += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000;
  constexpr std::uint64_t kMilli = 1000 * kMicro;
  constexpr std::uint64_t kSecond = 1000 * kMilli;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation keeps the most negative value exact.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  std::string rev;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < kMicro) {
      rev = "sn";
    } else if (u < kMilli) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte-wise
    } else {
      prec = 6;
      rev = "sm";
    }
    u = AppendFracReversed(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev = "s";
    u = AppendFracReversed(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendIntReversed(rev, u);
      }
    }
  }
  if (negative) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace agent::base
