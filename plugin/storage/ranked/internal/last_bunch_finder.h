// The ranked storage's chain names for `ValidateStorageChains`: the properties
// "SqliteRanked.chains" and "SqliteRanked.chains.corrupted", and as a chain's meta stream its
// bunch's writer database. Stateless.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/storage/chains/chain_registries.h"

namespace AppBackup {

class SqliteRankedLastBunchFinder final : public LastChainFinder {
 public:
  std::u16string GetChainsName() const override;
  std::u16string GetCorruptedChainsName() const override;
  std::u16string GetMetaStreamName(std::uint64_t chain) const override;
  Common::Error GetCorruptedChainError(std::uint64_t chain) const override;
};

}  // namespace AppBackup
