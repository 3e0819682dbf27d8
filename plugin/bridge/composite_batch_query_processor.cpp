/*
 * Spreads a batch of queries over several processors and merges their answers into one sequence.
 * While queries are added, a routing list records which processor accepted each one. Processing
 * then runs the processors one after another and replays that list, drawing the next result from
 * the enumerator of the processor it names. This relies on each processor answering its queries in
 * the order it took them.
 */
#include "plugin/bridge/composite_batch_query_processor.h"

#include <cstdint>
#include <utility>

#include "plugin/items/container_enumerators.h"

namespace AppBackup {
namespace {

class CompositeBatchQueryProcessor final : public BatchQueryProcessor {
 public:
  explicit CompositeBatchQueryProcessor(
      std::vector<std::unique_ptr<BatchQueryProcessor>> processors)
      : processors_(std::move(processors)) {}

  bool AddQuery(const ItemQuery& query) override {
    for (std::uint32_t index = 0; index < processors_.size(); ++index) {
      if (processors_[index]->AddQuery(query)) {
        routing_.push_back(index);
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<QueryResultEnumerator> ProcessQueries(
      const SelectionOptions& options, std::shared_ptr<const SelfCanceller> canceller) override {
    std::vector<std::unique_ptr<QueryResultEnumerator>> results;
    results.reserve(processors_.size());
    // A processor that took no query runs too, so that `results[i]` always belongs to
    // `processors_[i]` and a routing index fits both.
    for (const auto& processor : processors_) {
      results.push_back(processor->ProcessQueries(options, canceller));
    }
    std::vector<std::shared_ptr<ItemDataEnumerator>> ordered;
    ordered.reserve(routing_.size());
    // Each enumerator is its own cursor: routing 1, 0, 0, 1 reads the first result of 1, both
    // results of 0, then the second result of 1.
    for (const std::uint32_t index : routing_) {
      QueryResultEnumerator& result = *results[index];
      ordered.push_back(result.GetValue());
      result.MoveNext();
    }
    return std::make_unique<
        Detail::DataEnumeratorOverStlContainer<std::vector<std::shared_ptr<ItemDataEnumerator>>>>(
        std::move(ordered));
  }

 private:
  const std::vector<std::unique_ptr<BatchQueryProcessor>> processors_;
  std::vector<std::uint32_t> routing_;  // the taking processor of each query, in adding order
};

}  // namespace

std::unique_ptr<BatchQueryProcessor> CreateCompositeBatchQueryProcessor(
    std::vector<std::unique_ptr<BatchQueryProcessor>>& processors) {
  return std::make_unique<CompositeBatchQueryProcessor>(std::exchange(processors, {}));
}

}  // namespace AppBackup
