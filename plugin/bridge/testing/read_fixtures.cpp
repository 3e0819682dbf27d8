/*
 * Wraps generic query processors so that tests can count their runs and have a chosen query
 * refused. The factory hands each new processor the refusal position and a shared run counter; the
 * processor then forwards everything else to the generic one inside it. The session helper puts
 * such a factory under a local items view and a read session.
 */
#include "plugin/bridge/testing/read_fixtures.h"

#include <utility>

#include "plugin/protocol/handle_generator.h"

namespace AppBackup::testing {
namespace {

class CountingProcessor final : public BatchQueryProcessor {
 public:
  CountingProcessor(std::unique_ptr<BatchQueryProcessor> inner, std::size_t refused,
                    std::shared_ptr<std::atomic<int>> processed)
      : inner_(std::move(inner)), refused_(refused), processed_(std::move(processed)) {}

  bool AddQuery(const ItemQuery& query) override {
    // The count includes the refused query, so just one is turned away: with `refused_` 2, the
    // third query fails and the fourth reaches `inner_`.
    if (offered_++ == refused_) return false;
    return inner_->AddQuery(query);
  }

  std::unique_ptr<QueryResultEnumerator> ProcessQueries(
      const SelectionOptions& options, std::shared_ptr<const SelfCanceller> canceller) override {
    ++*processed_;
    return inner_->ProcessQueries(options, std::move(canceller));
  }

 private:
  std::unique_ptr<BatchQueryProcessor> inner_;
  const std::size_t refused_;
  std::size_t offered_ = 0;
  // Shared with the factory, which sums the runs of its processors here.
  std::shared_ptr<std::atomic<int>> processed_;
};

}  // namespace

std::unique_ptr<BatchQueryProcessor> TreeProcessorFactory::CreateProcessor() {
  ++created_;
  return std::make_unique<CountingProcessor>(CreateGenericQueryProcessor(nullptr, root_),
                                             refused_.load(), processed_);
}

std::shared_ptr<ReadSession> CreateTreeReadSession(
    std::shared_ptr<BatchQueryProcessorFactory> processors,
    std::shared_ptr<Canceller> session_canceller) {
  return CreateLocalReadSession(
      CreateLocalItemsViewFactory(std::move(processors), std::move(session_canceller)),
      CreateHandleGenerator(0));
}

}  // namespace AppBackup::testing
