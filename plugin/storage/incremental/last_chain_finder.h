// The Incremental storage's chain names for `ValidateStorageChains`: the properties
// "Incremental.chains" and "Incremental.chains.corrupted", and a chain's meta stream
// "bunch_<id>_incr_meta". Stateless.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/storage/chains/chain_registries.h"

namespace AppBackup::Incremental {

class IncrementalLastChainFinder final : public LastChainFinder {
 public:
  std::u16string GetChainsName() const override;
  std::u16string GetCorruptedChainsName() const override;
  std::u16string GetMetaStreamName(std::uint64_t chain) const override;
  Common::Error GetCorruptedChainError(std::uint64_t chain) const override;
};

}  // namespace AppBackup::Incremental
