// `AppBackup::ItemStorageCoordinator`: what the storages open in one archive session know of each
// other. The session bridge makes it and hands it to every storage reader and writer.
#pragma once

#include <cstdint>

namespace AppBackup {

class ItemStorageCoordinator {
 public:
  // The chain the session writes: from the largest number the session's storage writers returned
  // from SetCoordinator.
  virtual std::uint64_t GetChainNumber() const = 0;
  // Whether one of the session's open storage readers holds the chain.
  virtual bool ContainsChain(std::uint64_t chain) const = 0;
  virtual ~ItemStorageCoordinator() = default;
};

}  // namespace AppBackup
