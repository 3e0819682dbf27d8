// Applying a WHAT clause: finding the start item (by path and backup time, through the link
// resolver, limited to the selected ranks), stacking the tree stages (tree filter, reference
// bounding, actual uids, path sort) and choosing the traversal. The result is lazy: building it
// reads the start item and, when the traversal steps over it, its children; the rest is read while
// the enumerator is walked, one level and one child at a time, and levels beyond
// "TopDownVisitingDepth" are never read. The depth-first walk keeps its levels on the heap, so any
// tree depth is walked without deepening the call stack.
//
// Errors: 0x15E000B for a traversal above 3; 0x15D0013 for `Self` when the tree filter rejected the
// start item; 0x15D000A for reading or stepping a finished result; the readers', the resolver's
// and the path builder's errors pass through. A start path naming no item, or an item of an
// unselected rank, gives an empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "plugin/items/item_by_uid_finder.h"
#include "plugin/query/item_node.h"
#include "plugin/query/predicate_checker.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

using ItemDepthEnumerator = DataEnumerator<std::pair<ItemNodeData, std::uint32_t>>;

// Depth first, a node before its children. At most `max_depth` levels are yielded (0xFFFFFFFF: no
// limit); a node's children are asked for only when they lie within that depth. The depth counts
// from the root (0).
std::unique_ptr<ItemDepthEnumerator> CreateDepthFirstTraverser(const DataTree& tree,
                                                               std::uint32_t max_depth);

// The depth-first walk of the tree, the root yielded or stepped over, each item reporting its
// depth as "QueryResultDepth" at rank 0x10000. "TopDownVisitingDepth" in `parameters` counts the
// levels yielded.
std::unique_ptr<ItemDataEnumerator> CreateDepthFirstTraversal(const DataTree& tree,
                                                              bool include_root,
                                                              const PropertyMap& parameters);

// With the root excluded, the root's children are walked even when the root is a reference.
DataTree AddBoundingNode(DataTree tree, bool root_excluded);

std::unique_ptr<ItemDataEnumerator> SelectItems(const ItemReaderPtr& start, const WhatClause& what,
                                                const SortClause& sort,
                                                const Core::Optional<PredicateNodePtr>& tree_filter,
                                                const PropertyMap& parameters,
                                                const AttributeIdSet& attribute_ids);

// `resolver` finds the start item below `root` (null: an empty result).
std::unique_ptr<ItemDataEnumerator> ApplyWhatClause(
    ItemByUidFinder& resolver, const ItemReaderPtr& root, const WhatClause& what,
    const Core::Optional<std::set<std::uint32_t>>& ranks, const AttributeIdSet& attribute_ids,
    const SortClause& sort, const Core::Optional<PredicateNodePtr>& tree_filter,
    const std::shared_ptr<PropertyMap>& parameters);

}  // namespace AppBackup
