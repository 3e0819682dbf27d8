/*
 * Turns text into integers in two stages, and into booleans by exact match. ParseSigned strips the
 * sign, ParseUnsigned builds the magnitude and reports a Failure, and ParseSigned then applies the
 * signed limit and words the error. The function name is passed down so that errors name the
 * public function called.
 */
#include "agents/base/strconv.h"

#include <climits>
#include <string>

#include "agents/base/text_format.h"

namespace agent::base {
namespace {

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

Error NumError(std::string_view func, std::string_view text, std::string_view reason) {
  return NewError("strconv." + std::string(func) + ": parsing " + Quote(text) + ": " +
                  std::string(reason));
}

// Sets bit 0x20, so 'X' (0x58) becomes 'x' (0x78). Other characters may change too, but only
// letters land in a to z, so compare the result with letters alone.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores of a base-0 text stand only between digits, a prefix counting as one.
bool UnderscoresOk(std::string_view s) {
  // An underscore needs '0' before it and a digit after it: "0x_1_f" passes, while "1__0" fails at
  // the second underscore and "10_" at the end.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Failure { kNone, kSyntax, kRange, kBase };

// strconv.ParseUint on an unsigned text; a value that does not fit `bit_size` bits fails as soon
// as it is seen, before the rest of the text is checked.
Failure ParseUnsigned(std::string_view s, int base, int bit_size, std::uint64_t& out) {
  out = 0;
  if (s.empty()) return Failure::kSyntax;
  const bool base0 = base == 0;
  const std::string_view whole = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // The size check sends a bare "0x" to the octal branch, where 'x' counts as digit 33 and is
      // a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        // A lone "0" leaves no digits here, and the loop below then yields 0.
        base = 8, s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Failure::kBase;
  }
  const auto b = static_cast<std::uint64_t>(base);
  // The smallest value that overflows when multiplied by the base: for base 10 it is
  // 1844674407370955162, whose tenfold passes UINT64_MAX by 5.
  const std::uint64_t cutoff = UINT64_MAX / b + 1;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const std::uint64_t max = bit_size == 64 ? UINT64_MAX : (std::uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  for (const char c : s) {
    std::uint64_t d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return Failure::kSyntax;
    }
    if (d >= b) return Failure::kSyntax;
    if (out >= cutoff) return Failure::kRange;
    out *= b;
    const std::uint64_t next = out + d;
    // The first test catches a sum that wrapped past 64 bits, the second a narrower limit: with 8
    // bits, "300" gives 300 > 255.
    if (next < out || next > max) return Failure::kRange;
    out = next;
  }
  // The whole text is checked, prefix included, because an underscore may directly follow the
  // prefix.
  if (underscores && !UnderscoresOk(whole)) return Failure::kSyntax;
  return Failure::kNone;
}

Result<std::int64_t> ParseSigned(std::string_view func, std::string_view text, int base,
                                 int bit_size) {
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) {
    return NumError(func, text, "invalid bit size " + std::to_string(bit_size));
  }
  std::string_view s = text;
  bool negative = false;
  // Only one sign is taken, so "+-1" leaves "-1", which ParseUnsigned rejects.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  switch (ParseUnsigned(s, base, bit_size, magnitude)) {
    case Failure::kSyntax:
      return NumError(func, text, kSyntax);
    case Failure::kBase:
      return NumError(func, text, "invalid base " + std::to_string(base));
    case Failure::kRange:
      return NumError(func, text, kRange);
    case Failure::kNone:
      break;
  }
  // The magnitude was checked against the unsigned range only. For 8 bits the cutoff is 128:
  // "-128" passes, while "128" is out of range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bit_size - 1);
  if (negative ? magnitude > cutoff : magnitude >= cutoff) return NumError(func, text, kRange);
  // Two's complement keeps the most negative value exact.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text, int base, int bit_size) {
  return ParseSigned("ParseInt", text, base, bit_size);
}

Result<int> Atoi(std::string_view text) {
  // The bit size is that of int, so the cast below loses nothing.
  auto value = ParseSigned("Atoi", text, 10, sizeof(int) * CHAR_BIT);
  if (!value) return value.error();
  return static_cast<int>(*value);
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return NumError("ParseBool", text, kSyntax);
}

}  // namespace agent::base
