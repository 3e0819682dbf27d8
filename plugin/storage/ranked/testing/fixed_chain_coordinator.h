// Test support of the ranked storage: a storages coordinator that answers one fixed chain and
// knows no other, for driving an opened storage's reader and writer without a session.
#pragma once

#include <cstdint>

#include "plugin/items/item_storage_coordinator.h"

namespace ranked_testing {

class FixedChainCoordinator final : public AppBackup::ItemStorageCoordinator {
 public:
  explicit FixedChainCoordinator(std::uint64_t chain) : chain_(chain) {}
  std::uint64_t GetChainNumber() const override { return chain_; }
  bool ContainsChain(std::uint64_t) const override { return false; }

 private:
  const std::uint64_t chain_;
};

}  // namespace ranked_testing
