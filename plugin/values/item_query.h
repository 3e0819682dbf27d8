// The item query record: an `ItemSelection` of subqueries (`ItemQuery`) and the options that hold
// for all of them, with the defaults a freshly built subquery has, and the accessors of the named
// query options. Plain values: validation and running belong to the query engine.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "plugin/foundation/errors/optional.h"
#include "plugin/values/predicate_node.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

inline constexpr char kQueryResultDepthOption[] = "QueryResultDepth";
inline constexpr char kNonCachingItemsCursorOption[] = "NonCachingItemsCursor";
inline constexpr char kTopDownVisitingDepthOption[] = "TopDownVisitingDepth";

// Which items around the start item a subquery selects.
enum ItemTraversal : std::uint32_t {
  SelfAndDescendants = 0,
  Children = 1,
  Self = 2,
  Descendants = 3,
};

struct WhatClause {
  Core::Optional<std::uint64_t> BackupTime;  // absent counts as 0
  std::u16string StartPath;                  // empty: the root of the view
  std::uint32_t Traversal = SelfAndDescendants;
  Core::Optional<std::set<std::string>> PropertyNames;  // removed from each selected item
  bool BoundByReference = false;
};

struct SortByPath {
  bool Ascending = true;
};

struct SortAttribute {
  std::string Name;
  bool Ascending = true;
};

using SortClause = Core::Optional<std::variant<SortByPath, std::vector<SortAttribute>>>;

struct CountAggregate {};
struct SumAggregate {
  std::string AttributeName;
};
struct IsEmptyAggregate {};

using AggregateClause =
    Core::Optional<std::variant<CountAggregate, SumAggregate, IsEmptyAggregate>>;

struct ItemQuery {
  WhatClause What;
  Core::Optional<PredicateNodePtr> Where;
  Core::Optional<PredicateNodePtr> TreeFilter;
  SortClause Sort;
  AggregateClause Aggregate;
  std::uint32_t Skip = 0;
  Core::Optional<std::uint32_t> Limit;
  std::shared_ptr<PropertyMap> Parameters = std::make_shared<PropertyMap>();
};

struct SelectionOptions {
  Core::Optional<std::set<std::uint32_t>> AttributeIds;  // absent: every attribute
  Core::Optional<std::set<std::uint32_t>> Ranks;         // absent or empty: every rank
  std::shared_ptr<PropertyMap> Parameters;               // null reads as empty
};

struct ItemSelection {
  std::vector<ItemQuery> Queries;
  SelectionOptions Options;
};

// Sets "QueryResultDepth" to the depth as a number, replacing a value of any kind.
void SetQueryResultDepth(PropertyMap& options, std::uint32_t depth);

// The boolean "NonCachingItemsCursor" of the options' parameters; false when absent or null.
bool IsNonCachingItemsCursor(const SelectionOptions& options);

// "TopDownVisitingDepth" when present, converted to a 32-bit number.
Core::Optional<std::uint32_t> GetTopDownVisitingDepth(const PropertyMap& options);

// Ranks become exactly {0}; attribute ids exactly {0} when `base_only`, else {0x102}.
void SetQueryReadScope(ItemSelection& selection, bool base_only);

}  // namespace AppBackup
