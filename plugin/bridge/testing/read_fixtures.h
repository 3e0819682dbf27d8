// Read-road fixtures for tests and benchmarks: a query processor factory over one item tree that
// counts what it makes and can refuse a query, and a full local read session over such a tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/bridge/local_items_view.h"
#include "plugin/bridge/local_read_session.h"
#include "plugin/query/generic_query_processor.h"

namespace AppBackup::testing {

// Generic processors over `root`. Thread-safe.
class TreeProcessorFactory : public BatchQueryProcessorFactory {
 public:
  explicit TreeProcessorFactory(ItemReaderPtr root) : root_(std::move(root)) {}

  std::unique_ptr<BatchQueryProcessor> CreateProcessor() override;

  // Processors made from now on refuse the query offered at `position` (from 0).
  void RefuseQueryAt(std::size_t position) { refused_ = position; }
  int Created() const { return created_; }
  // ProcessQueries calls of the processors made.
  int Processed() const { return *processed_; }

 private:
  ItemReaderPtr root_;
  std::atomic<std::size_t> refused_{SIZE_MAX};
  std::atomic<int> created_{0};
  std::shared_ptr<std::atomic<int>> processed_ = std::make_shared<std::atomic<int>>(0);
};

// The read side a local bridge builds: a view factory over `processors` and `session_canceller`,
// and a read session over it with a new handle generator.
std::shared_ptr<ReadSession> CreateTreeReadSession(
    std::shared_ptr<BatchQueryProcessorFactory> processors,
    std::shared_ptr<Canceller> session_canceller);

}  // namespace AppBackup::testing
