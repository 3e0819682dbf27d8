// The local clock and time zone as the archive's records store them.
#pragma once

#include <cstdint>

// Milliseconds since 1970 UTC.
int64_t GetTimeMilliseconds();
// The local zone's bias: minus its offset from UTC, in milliseconds (east of UTC is negative).
int64_t GetTimeZoneBias();
