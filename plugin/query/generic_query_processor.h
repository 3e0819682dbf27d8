// Evaluating the subqueries of one item selection. `BatchQueryProcessor` takes the queries it
// answers (`AddQuery`) and returns one lazy result enumerator per query (`ProcessQueries`); the
// generic processor takes every query and runs it over the item tree of a root reader: the WHAT
// clause, a cancellation check before every pull, the WHERE predicate, attribute sorting,
// aggregation, `Skip` (done inside ProcessQueries) and `Limit`.
//
// A selection that asks only for attribute 258 of session items is served from attribute 0 with
// rank 0, and the session items in its results report that data under 258.
//
// One caller at a time; the canceller may be fired from any thread, and the next guarded call of a
// result then raises 0x4000F. Results own what they use and outlive the processor. Errors of the
// stages pass to whoever pulls (including ProcessQueries for the stages that read eagerly).
#pragma once

#include <memory>

#include "plugin/foundation/threads/canceller.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/query/item_node.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

using QueryResultEnumerator = DataEnumerator<std::shared_ptr<ItemDataEnumerator>>;

class BatchQueryProcessor {
 public:
  // True when this processor answers the query.
  virtual bool AddQuery(const ItemQuery& query) = 0;
  virtual std::unique_ptr<QueryResultEnumerator> ProcessQueries(
      const SelectionOptions& options, std::shared_ptr<const SelfCanceller> canceller) = 0;
  virtual ~BatchQueryProcessor() = default;
};

class BatchQueryProcessorFactory {
 public:
  virtual std::unique_ptr<BatchQueryProcessor> CreateProcessor() = 0;
  virtual ~BatchQueryProcessorFactory() = default;
};

// `resolver` finds start items by path below `root` and caches the readers it passes (null: a
// cache of the processor's own); a null `root` makes every query give nothing.
std::unique_ptr<BatchQueryProcessor> CreateGenericQueryProcessor(
    std::shared_ptr<ItemByUidFinder> resolver, ItemReaderPtr root);

// Wraps a session item's reader so that it lists and reads attribute 0 as 258; other items are
// returned as they are.
ItemNodeData ConvertSessionItem(const ItemNodeData& item);

}  // namespace AppBackup
