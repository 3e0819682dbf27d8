// The error of a failed OpenSSL cipher call: code 0x20705DC, the function's name as its text and
// the call's return value as the number parameter "result" (names "result,$module").
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

namespace Crypto::internal {

inline constexpr uint32_t kCipherCallError = 0x20705DC;

Common::Error MakeCipherCallError(const Common::LineTag& site, const char* function,
                                  int64_t result);

}  // namespace Crypto::internal
