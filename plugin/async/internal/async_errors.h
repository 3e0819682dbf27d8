// The job framework's error codes (facility 0xf9) and its shared errors.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

namespace Async {

inline constexpr uint32_t kInvalidResultErrorCode = 0xf90001;
inline constexpr uint32_t kCanceledErrorCode = 0xf90002;
inline constexpr uint32_t kDescribedErrorCode = 0xf90004;
inline constexpr uint32_t kExceptionErrorCode = 0xf90006;
inline constexpr uint32_t kStdExceptionErrorCode = 0xf90007;
inline constexpr uint32_t kUnknownExceptionErrorCode = 0xf90008;
inline constexpr uint32_t kTimeoutServiceStoppedErrorCode = 0xf9000a;
inline constexpr uint32_t kWorkExecutionErrorCode = 0xf9000b;
inline constexpr uint32_t kCompletionHandlingErrorCode = 0xf90011;
inline constexpr uint32_t kShutdownFailedErrorCode = 0xf90014;
inline constexpr uint32_t kUnhandledErrorCode = 0xf90015;
inline constexpr uint32_t kRegistryStoppingErrorCode = 0xf90017;

// Made once, on first use, and kept until the module is unloaded.
Common::Error GetInvalidResultError();          // 0xf90001
Common::Error GetCanceledError();               // 0xf90002
Common::Error GetTimeoutServiceStoppedError();  // 0xf9000a, no text
// A new canceled error (0xf90002) at the caller's site.
Common::Error MakeCancelError(const Common::LineTag& site);

// True when a record of the chain has the code.
bool ChainHasCode(const Common::Error& error, uint32_t code);
// Canceled, time-out service stopped or registry being stopped anywhere in the chain: an
// expected end of work that completion filters neither report nor trace.
bool IsExpectedEnd(const Common::Error& error);

}  // namespace Async
