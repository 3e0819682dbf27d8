// The errors of the enumerator templates, raised at the site of the template and operation that
// found them: 0x15d000a an invalid enumerator read or stepped, 0x15d000c / 0x15d000d the empty
// enumerator read or stepped, 0x15d0015 a disposed thread-safe enumerator.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

namespace AppBackup::Detail {

inline constexpr std::uint32_t kInvalidEnumeratorErrorCode = 0x15d000a;
inline constexpr std::uint32_t kEmptyEnumeratorValueErrorCode = 0x15d000c;
inline constexpr std::uint32_t kEmptyEnumeratorMoveErrorCode = 0x15d000d;

// The template an error site belongs to.
enum class EnumeratorSite {
  kDataFlow,
  kFilter,
  kTransformer,
  kLimitByCondition,
  kCache,
  kRange,
  kCursor,
};

[[noreturn]] void ThrowInvalidEnumerator(EnumeratorSite site, const char* function);
[[noreturn]] void ThrowEmptyEnumeratorValue();
[[noreturn]] void ThrowEmptyEnumeratorMove();
// 0x15d0015 "The object is invalid." (site GetGuard) when a thread-safe wrapper's `state` is 0.
void CheckNotDisposed(std::uint32_t state);
// The site at which a cancellable enumerator polls its canceller.
Common::LineTag GetCancelSite(const char* function);

}  // namespace AppBackup::Detail
