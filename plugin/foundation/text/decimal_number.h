// Strict decimal numbers: one or more ASCII digits and nothing else (no sign, blank or radix
// suffix), below 2^64. The output is meaningful only when the result is true. Never throws.
#pragma once

#include <cstdint>
#include <string_view>

bool ParseUInt64FromU16(std::u16string_view text, uint64_t& value);
bool ParseUInt64FromString(std::string_view text, uint64_t& value);
