#pragma once
// Decimal integers as the panel's ids and the tools' output carry them: an optional sign and
// decimal digits, nothing else. Errors read "strconv.Atoi: parsing \"x\": invalid syntax" (or
// "value out of range"), the texts the agent's users know from its logs.

#include <cstdint>
#include <string_view>

#include "agents/base/result.h"

namespace agent::plesk::internal {

base::Result<std::int64_t> Atoi(std::string_view text);

}  // namespace agent::plesk::internal
