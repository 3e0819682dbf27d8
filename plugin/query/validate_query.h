// Validation of an item selection before any storage is touched: the subqueries are checked in
// order, each one whole (WHAT clause, WHERE predicate, tree filter, SORT and aggregate clauses,
// parameters) before the next. Reads the selection only; throws the `Common::Error` of the first
// rule that fails (codes 0x15E000A to 0x15E0011, query_errors.h). Predicate trees of any depth
// are walked without recursion, each shared node once; a canceller, when given, is checked along
// the walk of a large predicate (0x4000F once cancelled).
#pragma once

#include "plugin/foundation/threads/canceller.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

void ValidateItemSelection(const ItemSelection& selection,
                           const SelfCanceller* canceller = nullptr);

}  // namespace AppBackup
