// What the chain-organised storages share about their chains beyond the chain map property: the
// names of a storage's chain properties and meta streams (`LastChainFinder`, which each storage
// implements), the search for the last intact chain when a storage opens
// (`ValidateStorageChains`, which records corrupted chains), and the two registries the storage
// readers answer chain questions with.
//
// Finders and registries hold no lock: the simple registry never changes, the actual-chain
// registry only forwards to collaborators that lock themselves. `ValidateStorageChains` runs on
// the opener's thread; place errors propagate, a failing integrity check only traces a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/optional.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/chains/storage_utilities.h"

namespace AppBackup {

class ArchivePlace;
class DeletionCoordinator;
class ItemStorageCoordinator;

inline constexpr std::uint32_t kLastChainCorruptedErrorCode = 0x165001B;

class LastChainFinder {
 public:
  virtual ~LastChainFinder() = default;
  virtual std::u16string GetChainsName() const = 0;
  virtual std::u16string GetCorruptedChainsName() const = 0;
  virtual std::u16string GetMetaStreamName(std::uint64_t chain) const = 0;
  virtual Common::Error GetCorruptedChainError(std::uint64_t chain) const = 0;
};

// The error a finder raises for a corrupted chain, issued at the finder's `site`.
Common::Error CreateLastChainCorruptedError(const Common::LineTag& site);

// Walks the listed chains from the highest down to the first whose meta stream exists and is
// sound (`last_intact`); chains failing the check join the corrupted list, which is written back
// whenever it is not empty. `last` is the highest of `last_intact` and the corrupted chains.
void ValidateStorageChains(const LastChainFinder& finder,
                           const std::shared_ptr<ArchivePlace>& place,
                           Core::Optional<std::uint64_t>& last_intact,
                           Core::Optional<std::uint64_t>& last);

// Membership in a copy of `chains`.
std::shared_ptr<ExistenceRegistry> CreateSimpleChainExistenceRegistry(const ChainIds& chains);

// While the place coordinates no deletion, the known chains; otherwise the chains that are known,
// whose meta stream exists, and that no open storage reader of the session holds.
std::shared_ptr<ExistenceRegistry> CreateActualChainRegistry(
    std::shared_ptr<DeletionCoordinator> deletion, std::shared_ptr<ExistenceRegistry> known,
    std::shared_ptr<ExistenceRegistry> meta_exists,
    std::shared_ptr<ItemStorageCoordinator> coordinator);

}  // namespace AppBackup
