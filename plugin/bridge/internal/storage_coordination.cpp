/*
 * Connects a set of storages to their users: a proxy to the coordinator, a factory that joins the
 * storages' query processors, and the commit of a session. The commit procedure fixes the order of
 * steps and leaves deletion, closing of writers and the place's commit to a strategy. The base
 * strategy lets errors through at once. The deleting one remembers the first error, finishes the
 * remaining steps without deletion, and throws it at the end.
 */
#include "plugin/bridge/internal/storage_coordination.h"

#include <exception>
#include <utility>

#include "plugin/bridge/composite_batch_query_processor.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2A7F90C3E15B48D6;

// Holds the coordinator weakly, so keeping a proxy does not keep the coordinator alive. A call
// made after it is gone throws instead of reaching a dead object.
class ItemStorageCoordinatorProxy final : public ItemStorageCoordinator {
 public:
  explicit ItemStorageCoordinatorProxy(std::weak_ptr<ItemStorageCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  std::uint64_t GetChainNumber() const override { return GetDelegatee()->GetChainNumber(); }
  bool ContainsChain(std::uint64_t chain) const override {
    return GetDelegatee()->ContainsChain(chain);
  }

 private:
  // Returns shared ownership: the caller's temporary keeps the coordinator alive until the
  // forwarded call has returned.
  std::shared_ptr<ItemStorageCoordinator> GetDelegatee() const {
    std::shared_ptr<ItemStorageCoordinator> result = coordinator_.lock();
    if (result == nullptr) {
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetDelegatee", 191), "result");
    }
    return result;
  }

  const std::weak_ptr<ItemStorageCoordinator> coordinator_;
};

// A storage's own query processor, when its extension is one.
std::unique_ptr<BatchQueryProcessor> CreateStorageQueryProcessor(const ItemStorageReader& reader) {
  std::unique_ptr<ItemStorageExtension> extension = reader.GetExtension();
  if (auto* processor = dynamic_cast<BatchQueryProcessor*>(extension.get())) {
    // Ownership changes hands only after the cast has succeeded. An extension of another kind is
    // destroyed on return, and a missing one also gives null.
    extension.release();
    return std::unique_ptr<BatchQueryProcessor>(processor);
  }
  return nullptr;
}

class MultiStorageQueryProcessorFactory final : public BatchQueryProcessorFactory {
 public:
  MultiStorageQueryProcessorFactory(std::vector<std::shared_ptr<ItemStorageReader>> readers,
                                    std::shared_ptr<LinkResolver> resolver,
                                    std::shared_ptr<ItemByUidFinder> finder)
      : readers_(std::move(readers)), resolver_(std::move(resolver)), finder_(std::move(finder)) {}

  std::unique_ptr<BatchQueryProcessor> CreateProcessor() override {
    std::vector<std::unique_ptr<BatchQueryProcessor>> processors;
    // One place more than there are readers, for the generic processor that goes in last, after
    // those of the storages in reader order.
    processors.reserve(readers_.size() + 1);
    for (const auto& reader : readers_) processors.push_back(CreateStorageQueryProcessor(*reader));
    ItemReaderPtr root = resolver_ != nullptr ? resolver_->GetRoot() : nullptr;
    // The finder is copied, not moved, because the factory can be asked for further processors.
    processors.push_back(CreateGenericQueryProcessor(finder_, std::move(root)));
    return CreateCompositeBatchQueryProcessor(processors);
  }

 private:
  const std::vector<std::shared_ptr<ItemStorageReader>> readers_;
  const std::shared_ptr<LinkResolver> resolver_;
  const std::shared_ptr<ItemByUidFinder> finder_;
};

}  // namespace

bool StoragesCoordinator::ContainsChain(std::uint64_t chain) const {
  for (const StorageCandidate& storage : storages_) {
    if (storage.Reader != nullptr && storage.Reader->ContainsChain(chain)) return true;
  }
  return false;
}

std::shared_ptr<ItemStorageCoordinator> CreateItemStorageCoordinatorProxy(
    std::weak_ptr<ItemStorageCoordinator> coordinator) {
  return std::make_shared<ItemStorageCoordinatorProxy>(std::move(coordinator));
}

std::unique_ptr<BatchQueryProcessorFactory> CreateMultiStorageQueryProcessorFactory(
    const std::vector<std::shared_ptr<ItemStorageReader>>& readers,
    std::shared_ptr<LinkResolver> resolver, std::shared_ptr<ItemByUidFinder> finder) {
  std::vector<std::shared_ptr<ItemStorageReader>> with_processors;
  for (const auto& reader : readers) {
    // The processor made here only shows that the storage has one and is destroyed at once;
    // CreateProcessor makes fresh ones.
    if (CreateStorageQueryProcessor(*reader) != nullptr) with_processors.push_back(reader);
  }
  return std::make_unique<MultiStorageQueryProcessorFactory>(
      std::move(with_processors), std::move(resolver), std::move(finder));
}

void BaseCommitStrategy::CommitDeletion(DeletionCoordinator& coordinator) {
  coordinator.CoordinateDeletion();
}

bool BaseCommitStrategy::CloseWriter(ItemStorageWriter& writer, bool deleting) {
  return writer.Close(deleting);
}

void BaseCommitStrategy::CommitPlace(ArchivePlace& place, bool changed) {
  place.Commit(session_.ArchiveSessionId, changed);
  place.Close();
}

// Decides whether the commit may go on after an error. True means the error was kept, or an
// earlier one already was; false, for code 0 or a foreign exception type, tells the caller to
// rethrow.
bool DeleteCommitStrategy::Absorb(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Common::Error& caught) {
    if (caught.GetCode() == 0) return false;
  } catch (...) {
    return false;
  }
  if (first_error_ == nullptr) first_error_ = error;
  return true;
}

void DeleteCommitStrategy::CommitDeletion(DeletionCoordinator& coordinator) {
  try {
    coordinator.CoordinateDeletion();
  } catch (...) {
    if (!Absorb(std::current_exception())) throw;
  }
}

bool DeleteCommitStrategy::CloseWriter(ItemStorageWriter& writer, bool deleting) {
  try {
    // After the first error the remaining writers are closed without deleting. If the second of
    // three fails, they get true, true, false, and the failed one counts as unchanged.
    return writer.Close(deleting && first_error_ == nullptr);
  } catch (...) {
    if (!Absorb(std::current_exception())) throw;
    return false;
  }
}

// The changed flag is ignored: without an error the place is committed as changed, whatever the
// writers reported.
void DeleteCommitStrategy::CommitPlace(ArchivePlace& place, bool) {
  if (first_error_ != nullptr) {
    place.Commit({}, false);
  } else {
    try {
      place.Commit({}, true);
    } catch (...) {
      if (!Absorb(std::current_exception())) throw;
      // The place's own commit failed with an error that was kept, so it is committed once more as
      // unchanged before it is closed.
      place.Commit({}, false);
    }
  }
  place.Close();
  // A deletion that failed half way must not be reported as done.
  if (first_error_ != nullptr) std::rethrow_exception(first_error_);
}

// All writers are saved before the coordinator begins the commit, and deletion is coordinated
// before any writer closes. The place comes last because it needs to know whether a writer changed
// something.
void RunCommitProcedure(BaseCommitStrategy& strategy) {
  const ActiveSession& session = strategy.Session();
  for (const auto& [name, writer] : session.Writers) writer->Save();
  const std::shared_ptr<DeletionCoordinator> coordinator = session.Place->GetDeletionCoordinator();
  coordinator->BeginCommit();
  const bool deletion = coordinator->IsCoordinatingDeletion();
  if (deletion) strategy.CommitDeletion(*coordinator);
  bool changed = false;
  for (const auto& [name, writer] : session.Writers) {
    // The call stands left of the "or" on purpose: the other way round, the first writer to report
    // a change would keep all later ones from being closed.
    changed = strategy.CloseWriter(*writer, deletion) || changed;
  }
  strategy.CommitPlace(*session.Place, changed);
}

}  // namespace AppBackup
