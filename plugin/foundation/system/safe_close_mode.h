// How the checked close operations react to closing an invalid descriptor, chosen at load from
// "VELMORA_SAFE_CLOSE".
#pragma once

#include <cstdint>

inline constexpr int32_t kSafeCloseReturn = 0;  // hand the failure to the caller
inline constexpr int32_t kSafeCloseAbort = 1;   // abort the process
inline constexpr int32_t kSafeCloseBreak = 2;   // stop at a debug trap, then return

// 2 when the value contains "break", else 1 when it contains "abort", else 0; unset gives 1.
int32_t ParseSafeCloseMode(const char* value);
int32_t GetSafeCloseMode();
