/*
 * Converts text to integers and booleans and builds the matching error texts. ParseInt strips sign
 * and prefix, gathers the digits as an unsigned magnitude and applies the sign last; it reports
 * only the kind of error, which IntParseErrorText puts into words. Nothing is trimmed, so
 * surrounding blanks make the text invalid.
 */
#include "agents/core/internal/value_parse.h"

#include "agents/base/text_format.h"

namespace agent::core::internal {

IntParse ParseInt(std::string_view text) {
  IntParse out;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal, since stripping its zero would leave no digits.
  if (s.size() > 1 && s[0] == '0') {
    prefixed = true;
    // Setting bit 0x20 folds "0X" into "0x" and leaves digits as they are.
    switch (s[1] | 0x20) {
      case 'x':
        base = 16, s.remove_prefix(2);
        break;
      case 'o':
        base = 8, s.remove_prefix(2);
        break;
      case 'b':
        base = 2, s.remove_prefix(2);
        break;
      default:
        base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) {
    out.error = IntParseError::kSyntax;
    return out;
  }
  // The magnitude of the smallest int64; 128 bits leave room for one more multiplication by 16
  // beyond it.
  constexpr unsigned __int128 kMaxMagnitude = static_cast<unsigned __int128>(1) << 63;
  unsigned __int128 value = 0;
  bool overflow = false;
  // An underscore must stand between digits (the prefix counts as one) and needs a prefix.
  bool after_digit = prefixed;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || !after_digit) {
        out.error = IntParseError::kSyntax;
        return out;
      }
      after_digit = false;
      continue;
    }
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) {
      out.error = IntParseError::kSyntax;
      return out;
    }
    after_digit = true;
    // After overflow the value is frozen but scanning goes on, so a later bad character still
    // gives kSyntax instead of kRange.
    if (!overflow) value = value * base + digit;
    if (value > kMaxMagnitude) overflow = true;
  }
  if (!after_digit) {
    out.error = IntParseError::kSyntax;
    return out;
  }
  // 2^63 is allowed only with a minus sign: "-9223372036854775808" parses, the same digits without
  // it are out of range.
  if (overflow || value > kMaxMagnitude - (negative ? 0 : 1)) {
    out.error = IntParseError::kRange;
    return out;
  }
  out.value = negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                       : static_cast<std::int64_t>(value);
  return out;
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::string IntParseErrorText(std::string_view text, IntParseError error) {
  return "strconv.ParseInt: parsing " + base::QuoteAtMost(text) + ": " +
         (error == IntParseError::kRange ? "value out of range" : "invalid syntax");
}

std::string BoolParseErrorText(std::string_view text) {
  return "strconv.ParseBool: parsing " + base::QuoteAtMost(text) + ": invalid syntax";
}

}  // namespace agent::core::internal
