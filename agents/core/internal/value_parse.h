#pragma once
// Text-to-value conversions shared by flag checking and configuration decoding, with the rules
// the agents' users know: integers in decimal or with a 0x, 0o, 0b or leading-0 prefix (digits
// may be grouped with "_" after a prefix), booleans as 1/t/T/TRUE/true/True or their 0/f/F
// opposites.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::core::internal {

enum class IntParseError { kSyntax, kRange };

struct IntParse {
  std::int64_t value = 0;
  std::optional<IntParseError> error;
};

IntParse ParseInt(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);

// "strconv.ParseInt: parsing \"x\": invalid syntax" and the like: the texts users see in
// configuration errors.
std::string IntParseErrorText(std::string_view text, IntParseError error);
std::string BoolParseErrorText(std::string_view text);

}  // namespace agent::core::internal
