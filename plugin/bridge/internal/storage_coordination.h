// What a local bridge builds over the storages of an open session: the coordinator the storages
// ask about each other (held by the session record; storages hold only a weak proxy, so it dies
// with the session), the factory of the session's one query processor, and the commit procedure
// with its two strategies (append sessions commit under their session id; deletion sessions
// commit only when every step succeeded and then report the first failure).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/bridge/active_session.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/query/generic_query_processor.h"

namespace AppBackup {

class DeletionCoordinator;
class LinkResolver;

class StoragesCoordinator final : public ItemStorageCoordinator {
 public:
  explicit StoragesCoordinator(std::vector<StorageCandidate> storages)
      : storages_(std::move(storages)) {}
  std::uint64_t GetChainNumber() const override { return chain_number_; }
  bool ContainsChain(std::uint64_t chain) const override;
  void SetChainNumber(std::uint64_t number) { chain_number_ = number; }

 private:
  const std::vector<StorageCandidate> storages_;
  std::uint64_t chain_number_ = 0;
};

// Fails with the expression error "result" once the coordinator is gone.
std::shared_ptr<ItemStorageCoordinator> CreateItemStorageCoordinatorProxy(
    std::weak_ptr<ItemStorageCoordinator> coordinator);

std::unique_ptr<BatchQueryProcessorFactory> CreateMultiStorageQueryProcessorFactory(
    const std::vector<std::shared_ptr<ItemStorageReader>>& readers,
    std::shared_ptr<LinkResolver> resolver, std::shared_ptr<ItemByUidFinder> finder);

class BaseCommitStrategy {
 public:
  explicit BaseCommitStrategy(ActiveSession session) : session_(std::move(session)) {}
  virtual ~BaseCommitStrategy() = default;
  virtual void CommitDeletion(DeletionCoordinator& coordinator);
  // `deleting`: the commit carries out a deletion.
  virtual bool CloseWriter(ItemStorageWriter& writer, bool deleting);
  virtual void CommitPlace(ArchivePlace& place, bool changed);
  const ActiveSession& Session() const { return session_; }

 private:
  ActiveSession session_;
};

// Absorbs the steps' errors (those with a non-zero code) so that every writer is still closed and
// the place committed with false and closed; then raises the first of them.
class DeleteCommitStrategy final : public BaseCommitStrategy {
 public:
  using BaseCommitStrategy::BaseCommitStrategy;
  void CommitDeletion(DeletionCoordinator& coordinator) override;
  bool CloseWriter(ItemStorageWriter& writer, bool deleting) override;
  void CommitPlace(ArchivePlace& place, bool changed) override;

 private:
  // False when the error is not one to absorb.
  bool Absorb(std::exception_ptr error);

  std::exception_ptr first_error_;
};

// Saves every writer, begins the place's commit, runs the deletion step when the place
// coordinates one, closes the writers and commits the place.
void RunCommitProcedure(BaseCommitStrategy& strategy);

}  // namespace AppBackup
