/*
 * Checks how the composite routes queries and restores their order, using scripted processors in
 * place of real ones. Each scripted processor accepts a fixed set of numbers and, when run, makes
 * one empty enumerator per accepted query, noting its address and a label in a table owned by the
 * fixture. The tests add queries through the composite, run it once, and translate the returned
 * addresses back into labels to see who answered what.
 */
#include "plugin/bridge/composite_batch_query_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/empty_enumerator.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using ::testing::ElementsAre;

using Labels = std::map<const ItemDataEnumerator*, std::string>;

ItemQuery QueryNumbered(std::uint32_t number) {
  ItemQuery query;
  query.Skip = number;  // the scripted processors tell queries apart by it
  return query;
}

// Takes the queries whose number it lists and answers each with an empty result labelled
// "<name>:<number>"; `shortfall` answers fewer than it took.
class ScriptedProcessor final : public BatchQueryProcessor {
 public:
  // `labels` and `process_calls` are kept by reference, so they must outlive the processor; the
  // fixture owns both, and the composites are locals of the test bodies.
  ScriptedProcessor(std::string name, std::set<std::uint32_t> takes, Labels& labels,
                    int& process_calls, std::size_t shortfall = 0)
      : name_(std::move(name)),
        takes_(std::move(takes)),
        labels_(labels),
        process_calls_(process_calls),
        shortfall_(shortfall) {}

  bool AddQuery(const ItemQuery& query) override {
    if (takes_.count(query.Skip) == 0) return false;
    taken_.push_back(query.Skip);
    return true;
  }
  std::unique_ptr<QueryResultEnumerator> ProcessQueries(
      const SelectionOptions&, std::shared_ptr<const SelfCanceller>) override {
    ++process_calls_;
    std::vector<std::shared_ptr<ItemDataEnumerator>> results;
    // The shortfall is added on the left because subtracting it from the unsigned size would wrap
    // when fewer queries were taken. With one query taken and a shortfall of 1, 0 + 1 < 1 is false
    // and no result is made.
    for (std::size_t i = 0; i + shortfall_ < taken_.size(); ++i) {
      auto result = std::make_shared<Detail::EmptyDataEnumerator<ItemNodeData>>();
      // The address is the key, so a label is found only if the composite passes on the very
      // object made here.
      labels_[result.get()] = name_ + ":" + std::to_string(taken_[i]);
      results.push_back(std::move(result));
    }
    return std::make_unique<
        Detail::DataEnumeratorOverStlContainer<std::vector<std::shared_ptr<ItemDataEnumerator>>>>(
        std::move(results));
  }

 private:
  std::string name_;
  std::set<std::uint32_t> takes_;
  Labels& labels_;
  int& process_calls_;
  std::size_t shortfall_;
  std::vector<std::uint32_t> taken_;
};

class CompositeProcessorTest : public ::testing::Test {
 protected:
  // Number 3 is listed by both "first" and "second", which makes the order of preference visible;
  // "idle" accepts nothing.
  std::unique_ptr<BatchQueryProcessor> Compose(std::size_t second_shortfall = 0) {
    std::vector<std::unique_ptr<BatchQueryProcessor>> processors;
    processors.push_back(std::make_unique<ScriptedProcessor>("first", std::set<std::uint32_t>{1, 3},
                                                             labels_, calls_));
    processors.push_back(std::make_unique<ScriptedProcessor>(
        "second", std::set<std::uint32_t>{2, 3, 4}, labels_, calls_, second_shortfall));
    processors.push_back(
        std::make_unique<ScriptedProcessor>("idle", std::set<std::uint32_t>{}, labels_, calls_));
    auto composite = CreateCompositeBatchQueryProcessor(processors);
    EXPECT_TRUE(processors.empty());
    return composite;
  }
  std::vector<std::string> Results(BatchQueryProcessor& processor) {
    std::vector<std::string> out;
    // `results` stays alive through the loop, and `at` throws for an enumerator that no scripted
    // processor made.
    for (auto results = processor.ProcessQueries({}, nullptr); results->IsValid();
         results->MoveNext()) {
      out.push_back(labels_.at(results->GetValue().get()));
    }
    return out;
  }

  Labels labels_;
  int calls_ = 0;
};

TEST_F(CompositeProcessorTest, ResultsComeBackInTheOrderTheQueriesWereAdded) {
  auto composite = Compose();
  EXPECT_TRUE(composite->AddQuery(QueryNumbered(2)));
  EXPECT_TRUE(composite->AddQuery(QueryNumbered(1)));
  EXPECT_FALSE(composite->AddQuery(QueryNumbered(9)));  // nobody takes it: no result
  EXPECT_TRUE(composite->AddQuery(QueryNumbered(3)));   // the first that takes it wins
  EXPECT_TRUE(composite->AddQuery(QueryNumbered(4)));
  // The routing is 1, 0, 0, 1: "second" holds answers for 2 and 4, "first" for 1 and 3, and the
  // rejected 9 leaves no gap.
  EXPECT_THAT(Results(*composite), ElementsAre("second:2", "first:1", "first:3", "second:4"));
  EXPECT_EQ(calls_, 3);  // the processor that took nothing is asked as well
}

// With a shortfall of 1, "second" takes query 2 but returns an empty enumerator, so the
// composite's first read from it is already past the end.
TEST_F(CompositeProcessorTest, AProcessorWithTooFewResultsIsAnInvalidEnumerator) {
  auto composite = Compose(1);
  ASSERT_TRUE(composite->AddQuery(QueryNumbered(2)));
  EXPECT_EQ(ThrownCode([&] { composite->ProcessQueries({}, nullptr); }), 0x15d000au);
}

}  // namespace
}  // namespace AppBackup
