/*
 * Reads and writes the named query options in a PropertyMap and narrows a selection to a fixed
 * read scope.
 */
#include "plugin/values/item_query.h"

#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

// The rank of a session item's converted attributes.
constexpr std::uint32_t kConvertedAttributesRank = 0x102;

// Replaces the whole set, so ids chosen earlier do not survive; serves attribute ids as well as
// ranks.
void SetExactly(Core::Optional<std::set<std::uint32_t>>& ranks, std::uint32_t rank) {
  ranks.Emplace(std::set<std::uint32_t>{rank});
}

}  // namespace

void SetQueryResultDepth(PropertyMap& options, std::uint32_t depth) {
  // Widened so that the map holds the 64-bit unsigned kind.
  options.insert_or_assign(kQueryResultDepthOption, std::uint64_t{depth});
}

bool IsNonCachingItemsCursor(const SelectionOptions& options) {
  if (options.Parameters == nullptr) return false;
  return GetBoolProperty(*options.Parameters, kNonCachingItemsCursorOption, false);
}

Core::Optional<std::uint32_t> GetTopDownVisitingDepth(const PropertyMap& options) {
  const auto found = options.find(kTopDownVisitingDepthOption);
  if (found == options.end()) return {};
  std::uint32_t depth = 0;
  // Conversion can fail: 1 << 32 does not fit and raises an error instead of being cut to 0.
  ExtractPropertyValue(found->second, depth);
  return depth;
}

void SetQueryReadScope(ItemSelection& selection, bool base_only) {
  SetExactly(selection.Options.Ranks, 0);
  SetExactly(selection.Options.AttributeIds, base_only ? 0 : kConvertedAttributesRank);
}

}  // namespace AppBackup
