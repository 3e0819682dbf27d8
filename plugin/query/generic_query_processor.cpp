/*
 * Answers a batch of queries over one item tree with one stream of items for each query, in the
 * order they were added. AddQuery only stores a query; ProcessQueries copies the stored queries
 * and the options into a WorkingSelection, which ApplySessionConversion may redirect from
 * attribute 258 to attribute 0. ProcessQuery then builds each stream as a chain of enumerators,
 * each step wrapping the one before. After a redirection the streams also pass through
 * ConvertSessionItem, so a caller that asked for 258 finds its data under 258.
 */
#include "plugin/query/generic_query_processor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "plugin/items/container_enumerators.h"
#include "plugin/items/guarded_enumerators.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/limited_enumerators.h"
#include "plugin/query/aggregation.h"
#include "plugin/query/filtering_nodes.h"
#include "plugin/query/sort_processors.h"
#include "plugin/query/what_clause.h"

namespace AppBackup {
namespace {

constexpr std::uint32_t kSessionInfoAttributeId = 258;
constexpr std::uint32_t kLegacySessionAttributeId = 0;

// Maps 258 to 0 and leaves other ids alone, so requests for 0 and for 258 both reach attribute 0.
std::uint32_t ToLegacyAttribute(std::uint32_t id) {
  return id == kSessionInfoAttributeId ? kLegacySessionAttributeId : id;
}

// Translates in both directions: ids listed by the target go from 0 to 258, and ids asked of it go
// from 258 to 0.
class RankConvertingSessionItemReader : public ItemReaderDelegate {
 public:
  using ItemReaderDelegate::ItemReaderDelegate;

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    Target().GetAttributeRanks(ranks);
    const auto legacy = std::find(ranks.begin(), ranks.end(), kLegacySessionAttributeId);
    // The entry is renamed where it stands and the list is not sorted again: 0, 5 becomes 258, 5.
    if (legacy != ranks.end()) *legacy = kSessionInfoAttributeId;
  }
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    Target().ReadProperties(ToLegacyAttribute(rank), holder);
  }
  bool HasAttributes(std::uint32_t rank) const override {
    return Target().HasAttributes(ToLegacyAttribute(rank));
  }
};

bool IsSessionPathQuery(const ItemQuery& query) {
  const WhatClause& what = query.What;
  // An empty start path qualifies with any traversal; a start at the session item qualifies only
  // with the two traversals named here.
  return what.StartPath.empty() ||
         (what.StartPath == kSessionItemName &&
          (what.Traversal == SelfAndDescendants || what.Traversal == Self));
}

struct WorkingSelection {
  std::vector<ItemQuery> queries;
  AttributeIdSet attribute_ids;
  Core::Optional<std::set<std::uint32_t>> ranks;
};

// Whether the selection asks only for the session information of session items; when it does,
// it is turned to read the legacy attribute at rank 0.
bool ApplySessionConversion(WorkingSelection& selection) {
  // The set is ordered, so its first element is 0 exactly when 0 is among the ranks: {0, 3}
  // qualifies, {3} does not.
  const bool ranks_start_at_zero = selection.ranks.HasValue() && !selection.ranks.Get().empty() &&
                                   *selection.ranks.Get().begin() == 0;
  // Either sign is enough: rank 0 among the ranks, or session paths in every query. An empty batch
  // also gets past this test, since all_of is true over no elements.
  if (!ranks_start_at_zero &&
      !std::all_of(selection.queries.begin(), selection.queries.end(), IsSessionPathQuery)) {
    return false;
  }
  // The ids must be exactly {258}. With {258, 3} nothing is redirected, because the rewrite below
  // would lose id 3.
  if (selection.attribute_ids.IsEmpty() ||
      selection.attribute_ids.Get() != std::set<std::uint32_t>{kSessionInfoAttributeId}) {
    return false;
  }
  selection.attribute_ids = std::set<std::uint32_t>{kLegacySessionAttributeId};
  // Replaces the caller's ranks instead of adding to them: {0, 3} becomes {0}.
  selection.ranks = std::set<std::uint32_t>{0};
  return true;
}

// Stops at the end of the input, so skipping 5 of 3 items leaves an exhausted enumerator.
void SkipResults(ItemDataEnumerator& results, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count && results.IsValid(); ++i) results.MoveNext();
}

class GenericQueryProcessor : public BatchQueryProcessor {
 public:
  GenericQueryProcessor(std::shared_ptr<ItemByUidFinder> resolver, ItemReaderPtr root)
      : resolver_(resolver != nullptr ? std::move(resolver) : std::make_shared<ItemByUidFinder>()),
        root_(std::move(root)) {}

  bool AddQuery(const ItemQuery& query) override {
    queries_.push_back(query);
    return true;
  }

  std::unique_ptr<QueryResultEnumerator> ProcessQueries(
      const SelectionOptions& options, std::shared_ptr<const SelfCanceller> canceller) override {
    // A copy, because the conversion rewrites ids and ranks while the options are const. The
    // stored queries remain, so a second call runs them again.
    WorkingSelection selection{queries_, options.AttributeIds, options.Ranks};
    const bool convert = ApplySessionConversion(selection);
    std::vector<std::shared_ptr<ItemDataEnumerator>> results;
    results.reserve(selection.queries.size());
    for (const ItemQuery& query : selection.queries) {
      // Every query is set up before the first stream is handed out, so an exception while setting
      // up one of them leaves the caller without results for the whole batch.
      results.push_back(ProcessQuery(query, selection, canceller));
    }
    std::unique_ptr<QueryResultEnumerator> all = std::make_unique<
        Detail::DataEnumeratorOverStlContainer<std::vector<std::shared_ptr<ItemDataEnumerator>>>>(
        std::move(results));
    if (!convert) return all;
    return TransformEnumerator<std::shared_ptr<ItemDataEnumerator>,
                               std::shared_ptr<ItemDataEnumerator>>(
        std::move(all),
        [](const std::shared_ptr<ItemDataEnumerator>& items)
            -> std::shared_ptr<ItemDataEnumerator> {
          // Wraps the stream in an enumerator that applies ConvertSessionItem to its items; the
          // stream itself is shared, not copied.
          return std::make_shared<Detail::UnaryTransformingDataEnumerator<
              ItemNodeData, ItemNodeData, ItemNodeData (*)(const ItemNodeData&)>>(
              PointerVariant<ItemDataEnumerator>::Shared(items), &ConvertSessionItem);
        });
  }

 private:
  std::shared_ptr<ItemDataEnumerator> ProcessQuery(
      const ItemQuery& query, const WorkingSelection& selection,
      const std::shared_ptr<const SelfCanceller>& canceller) const {
    std::unique_ptr<ItemDataEnumerator> items =
        ApplyWhatClause(*resolver_, root_, query.What, selection.ranks, selection.attribute_ids,
                        query.Sort, query.TreeFilter, query.Parameters);
    // The canceller goes below the later steps because some of them read their whole input while
    // being set up, as Count and Sum do; their reads then pass through it.
    items = std::make_unique<Detail::DataEnumeratorWithCancelSupport<ItemNodeData>>(
        Hold(std::move(items)), canceller);
    items = ApplyWhereClause(std::move(items), query.Where, selection.attribute_ids);
    // The sort clause was also given to ApplyWhatClause above. Sorting by attributes follows the
    // where clause, so items it dropped are not sorted.
    items = ApplyAttributeSorting(std::move(items), query.Sort, selection.attribute_ids);
    items = ApplyAggregateClause(std::move(items), query.Aggregate, selection.attribute_ids);
    // Skip and limit count final results, not aggregated items: Count over 10 items followed by a
    // skip of 1 gives an empty stream, not 9. Without an aggregate, a skip of 2 and a limit of 3
    // over ten items give the third to the fifth.
    SkipResults(*items, query.Skip);
    if (query.Limit.HasValue()) {
      items = std::make_unique<Detail::LimitedByCountDataEnumerator<ItemNodeData>>(
          Hold(std::move(items)), query.Limit.Get());
    }
    return items;
  }

  const std::shared_ptr<ItemByUidFinder> resolver_;
  const ItemReaderPtr root_;
  std::vector<ItemQuery> queries_;
};

}  // namespace

std::unique_ptr<BatchQueryProcessor> CreateGenericQueryProcessor(
    std::shared_ptr<ItemByUidFinder> resolver, ItemReaderPtr root) {
  return std::make_unique<GenericQueryProcessor>(std::move(resolver), std::move(root));
}

ItemNodeData ConvertSessionItem(const ItemNodeData& item) {
  const ItemUid uid = item.Reader->GetUid();
  // Both type and name must match; other items are returned with their own reader, so the
  // conversion can be applied to mixed results.
  if (uid.item_type != kSessionItemType || uid.name != kSessionItemName) return item;
  return {std::make_shared<RankConvertingSessionItemReader>(item.Reader), item.Path};
}

}  // namespace AppBackup
