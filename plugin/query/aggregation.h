// The aggregate clause: the results of a subquery replaced by one item whose rank 0x10000 carries
// "AggregationResult" alone (a number for Count and Sum, a flag for IsEmpty), with the empty path
// and no children. Count and Sum read the whole input inside `ApplyAggregateClause`; IsEmpty only
// asks whether there is a first result. Sum adds modulo 2^64.
//
// Errors leave `ApplyAggregateClause` with no partial result: 0x15E0003 for an item without the
// summed property (in the selected attribute ids), the conversion errors for a value that is no
// number, and the input's and readers' errors.
#pragma once

#include <memory>

#include "plugin/query/item_node.h"
#include "plugin/query/predicate_checker.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

inline constexpr char kAggregationResultProperty[] = "AggregationResult";

// `results` itself without a clause; otherwise it is consumed and released before the return.
std::unique_ptr<ItemDataEnumerator> ApplyAggregateClause(
    std::unique_ptr<ItemDataEnumerator> results, const AggregateClause& aggregate,
    const AttributeIdSet& attribute_ids);

}  // namespace AppBackup
