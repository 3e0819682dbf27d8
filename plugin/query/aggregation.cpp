/*
 * Runs one aggregate over a stream of items. ApplyAggregateClause wraps the input in an
 * Aggregator, VisitAggregateClause calls the Process overload for the command the clause holds,
 * and TakeResult hands out the one-item enumerator which that overload stored. TakeResult
 * therefore has to follow the visit.
 */
#include "plugin/query/aggregation.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "plugin/items/container_enumerators.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/items/overriding_readers.h"
#include "plugin/query/clause_processors.h"

namespace AppBackup {
namespace {

std::unique_ptr<ItemDataEnumerator> MakeResultItem(PropertyValueType value) {
  auto properties = std::make_shared<PropertyMap>();
  properties->emplace(kAggregationResultProperty, std::move(value));
  ItemNodeData item{CreateAttributesOverridingItemReader(CreateNullItemReader(), kItemLayerRank,
                                                         std::move(properties)),
                    CreatePathBuilder(u"")};
  return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemNodeData>>>(
      std::vector<ItemNodeData>{std::move(item)});
}

class Aggregator : public AggregateCommandProcessor {
 public:
  Aggregator(std::unique_ptr<ItemDataEnumerator> input, const AttributeIdSet& attribute_ids)
      : input_(std::move(input)), attribute_ids_(attribute_ids) {}

  void Process(const CountAggregate&) override {
    std::uint64_t count = 0;
    // Counts positions without asking for their values. A null input is taken as an empty one and
    // gives 0.
    for (; IsInputValid(); input_->MoveNext()) ++count;
    result_ = MakeResultItem(count);
  }

  void Process(const SumAggregate& command) override {
    std::uint64_t sum = 0;
    for (; IsInputValid(); input_->MoveNext()) {
      PropertyMapHolder properties;
      // The holder is new for each item, so a value of the item before cannot stand in for a
      // property this item lacks.
      ReadMergedProperties(*input_->GetValue().Reader, attribute_ids_, properties);
      std::uint64_t value = 0;
      ExtractPropertyValue(GetPropertyValue(*properties, command.AttributeName), value);
      sum += value;  // wraps modulo 2^64
    }
    result_ = MakeResultItem(sum);
  }

  // Tests the input without advancing it: a null or exhausted input gives true.
  void Process(const IsEmptyAggregate&) override { result_ = MakeResultItem(!IsInputValid()); }

  std::unique_ptr<ItemDataEnumerator> TakeResult() { return std::move(result_); }

 private:
  bool IsInputValid() const { return input_ != nullptr && input_->IsValid(); }

  std::unique_ptr<ItemDataEnumerator> input_;
  std::unique_ptr<ItemDataEnumerator> result_;
  // A reference to the caller's set, so an Aggregator must not outlive it; ApplyAggregateClause
  // keeps its aggregator local.
  const AttributeIdSet& attribute_ids_;
};

}  // namespace

std::unique_ptr<ItemDataEnumerator> ApplyAggregateClause(
    std::unique_ptr<ItemDataEnumerator> results, const AggregateClause& aggregate,
    const AttributeIdSet& attribute_ids) {
  if (aggregate.IsEmpty()) return results;
  Aggregator aggregator(std::move(results), attribute_ids);
  VisitAggregateClause(aggregate, aggregator);
  // The result holds nothing of the input, so the input can be destroyed with the aggregator on
  // return.
  return aggregator.TakeResult();
}

}  // namespace AppBackup
