#pragma once
// Go's strconv number and boolean parsing, with its error texts: users see them in flag,
// configuration and reply errors, e.g. `strconv.ParseInt: parsing "x": invalid syntax` or
// `strconv.Atoi: parsing "99999999999": value out of range`.
//
//   auto limit = base::ParseInt(text, 10, 64);
//   if (!limit) return base::Wrap(limit.error(), "bad limit");

#include <cstdint>
#include <string_view>

#include "agents/base/result.h"

namespace agent::base {

// strconv.ParseInt. `base` 0 takes it from the text: "0x", "0o", "0b", a leading "0" for octal,
// else decimal, and then "_" may group digits as in Go's literals; 2 to 36 take digits only.
// The value must fit a signed integer of `bit_size` bits (0 means 64).
Result<std::int64_t> ParseInt(std::string_view text, int base, int bit_size);

// strconv.Atoi: a decimal int, this host's `int`.
Result<int> Atoi(std::string_view text);

// strconv.ParseBool: 1, t, T, TRUE, true, True and their opposites 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace agent::base
