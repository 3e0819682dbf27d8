// Filtering by a predicate over an item's merged properties (of the selected attribute ids):
// `AddFilteringNode` applies a tree filter while the tree is walked (an item that fails is left out
// with everything below it, never asked for its children), `ApplyWhereClause` drops the flat
// results that fail. Both seek the first accepted element when they are made; after that an
// element is tested when the walk reaches it. Nothing is cached: every test reads the properties
// again. Errors of the readers and of the predicate pass to whoever was testing.
#pragma once

#include <memory>

#include "plugin/query/item_node.h"
#include "plugin/query/predicate_checker.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

// `predicate` is never null (queries are validated first).
struct DataFilter {
  PredicateNodePtr Predicate;
  AttributeIdSet AttributeIds;

  bool Matches(const ItemNodeData& data) const;
  bool operator()(const ItemNodeData& data) const { return Matches(data); }
};

// With the root excluded the root is not tested; otherwise a root that fails empties the tree.
DataTree AddFilteringNode(DataTree tree, const Core::Optional<PredicateNodePtr>& tree_filter,
                          const AttributeIdSet& attribute_ids, bool root_excluded);

std::unique_ptr<ItemDataEnumerator> ApplyWhereClause(std::unique_ptr<ItemDataEnumerator> results,
                                                     const Core::Optional<PredicateNodePtr>& where,
                                                     const AttributeIdSet& attribute_ids);

}  // namespace AppBackup
