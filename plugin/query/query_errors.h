// The errors of the query engine: the query record's rule violations (facility 0x15E) and the
// empty node tree. Each raises a `Common::Error` with its catalog text at the caller's site.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

namespace AppBackup {

inline constexpr std::uint32_t kAggregationAttributeEmptyErrorCode = 0x15E000A;
inline constexpr std::uint32_t kItemTraversalIncorrectErrorCode = 0x15E000B;
inline constexpr std::uint32_t kQueryParametersNotInitializedErrorCode = 0x15E000C;
inline constexpr std::uint32_t kSubqueryMissingErrorCode = 0x15E000D;
inline constexpr std::uint32_t kSortingAttributeEmptyErrorCode = 0x15E000E;
inline constexpr std::uint32_t kSortingAttributeGroupEmptyErrorCode = 0x15E000F;
inline constexpr std::uint32_t kPredicateNodeNotInitializedErrorCode = 0x15E0010;
inline constexpr std::uint32_t kPredicateAttributeEmptyErrorCode = 0x15E0011;
inline constexpr std::uint32_t kDataTreeEmptyErrorCode = 0x15D0013;

// The rule violations without parameters, by code (one of the constants above but 0x15E000B).
[[noreturn]] void ThrowQueryError(const Common::LineTag& site, std::uint32_t code);
// 0x15E000B with the traversal in decimal.
[[noreturn]] void ThrowItemTraversalIncorrect(const Common::LineTag& site, std::uint32_t traversal);

}  // namespace AppBackup
