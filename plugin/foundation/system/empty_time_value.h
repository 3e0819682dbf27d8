// The empty time of the item storages: the latest instant a calendar-time record accepts
// (922337189107199 seconds after 1970, 999999999 nanoseconds, UTC), built once.
#pragma once

#include "plugin/foundation/system/time_value.h"

inline constexpr std::int64_t kEmptyTimeValueSeconds = 922337189107199;
inline constexpr std::int32_t kEmptyTimeValueNanoseconds = 999999999;

// Makes `value` a copy of the empty-time record.
TimeValue& InitEmptyTimeValue(TimeValue& value);
