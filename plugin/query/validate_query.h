// Validation of an item selection before any storage is touched: the subqueries are checked in
// order, each one whole (WHAT clause, WHERE predicate, tree filter, SORT and aggregate clauses,
// parameters) before the next. Reads the selection only; throws the `Common::Error` of the first
// rule that fails (codes 0x15E000A to 0x15E0011, query_errors.h). Predicate trees of any depth
// are walked without recursion.
#pragma once

#include "plugin/query/values/item_query.h"

namespace AppBackup {

void ValidateItemSelection(const ItemSelection& selection);

}  // namespace AppBackup
