// The SORT clause. A path rule orders the walk: `ApplyPathSorting` puts a sorting node over the
// tree, so that every node's children come out ordered by item name (code units, no case folding)
// when the walk reaches them. An attribute rule orders the flat result: `ApplyAttributeSorting`
// reads the whole result, orders it by the property values of the selected attribute ids (items
// lacking a value last ascending, first descending) and hands it back from memory. A clause of the
// other kind, or none, passes its argument unchanged.
//
// The order of values of mixed kinds is not a strict weak order (9 = "9", 9 < 10, 10 < "9"; a GUID
// and a number are unordered), so both sorts merge (in bounds for any comparator) and nothing
// relies on the order of equal or unordered keys. Errors of the readers and of the value
// comparisons pass through; what was read is released.
#pragma once

#include <memory>

#include "plugin/query/item_node.h"
#include "plugin/query/predicate_checker.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

using ItemNodeComparator = bool (*)(const ItemNodeData&, const ItemNodeData&);

bool IsItemNameLess(const ItemNodeData& a, const ItemNodeData& b);
bool IsItemNameGreater(const ItemNodeData& a, const ItemNodeData& b);

// Empty for an empty tree; otherwise a sorting node over the root.
DataTree CreateSortingDataNode(const DataTree& tree, ItemNodeComparator comparator);
DataTree CreatePathSortingDataNode(const DataTree& tree, bool ascending);

DataTree ApplyPathSorting(DataTree tree, const SortClause& sort);
std::unique_ptr<ItemDataEnumerator> ApplyAttributeSorting(
    std::unique_ptr<ItemDataEnumerator> results, const SortClause& sort,
    const AttributeIdSet& attribute_ids);

}  // namespace AppBackup
