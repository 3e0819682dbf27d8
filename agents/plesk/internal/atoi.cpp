/*
 * Turns a signed decimal text into a 64-bit integer, checking the syntax by hand first so that the
 * conversion itself can fail only on range.
 */
#include "agents/plesk/internal/atoi.h"

#include <charconv>
#include <string>

#include "agents/base/text_format.h"

namespace agent::plesk::internal {

base::Result<std::int64_t> Atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // from_chars takes no "+", so the sign is cut off here; a second sign, as in "+-5", is then
    // refused as no digit.
    digits.remove_prefix(1);
  }
  const auto fail = [&](const char* reason) {
    return base::NewError("strconv.Atoi: parsing " + base::Quote(text) + ": " + reason);
  };
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Parsed with the sign so that the most negative value fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // "9223372036854775808", one past the largest value, ends here.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return fail("value out of range");
  }
  return value;
}

}  // namespace agent::plesk::internal
