#pragma once
// A signed decimal as the server tools print it, with Go's strconv.ParseInt error texts.

#include <cstdint>
#include <string_view>

#include "agents/base/result.h"

namespace agent::dbserver::internal {

base::Result<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace agent::dbserver::internal
