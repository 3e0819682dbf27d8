/*
 * Parses the whole of a text as a signed 64-bit decimal with std::from_chars, which takes no
 * leading plus sign, so one is stripped first.
 */
#include "agents/dbserver/internal/parse_int.h"

#include <fmt/format.h>

#include <charconv>

#include "agents/base/text_format.h"

namespace agent::dbserver::internal {

base::Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  const char* reason = nullptr;
  // Syntax comes before range: 99999999999999999999 is out of range, but with an x after it the
  // parse stops short of the end and it is invalid syntax.
  if (digits.empty() || digits.front() == '+' || ptr != end || ec == std::errc::invalid_argument) {
    reason = "invalid syntax";
  } else if (ec == std::errc::result_out_of_range) {
    reason = "value out of range";
  }
  if (reason != nullptr) {
    return base::NewError(
        fmt::format("strconv.ParseInt: parsing {}: {}", base::Quote(text), reason));
  }
  return value;
}

}  // namespace agent::dbserver::internal
