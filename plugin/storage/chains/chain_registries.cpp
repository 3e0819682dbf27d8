/*
 * Decides which chains of a storage count as present and which as damaged. The opening check reads
 * both chain sets from the place, probes meta streams from the highest chain downwards and stores
 * the enlarged corrupted set. The registries answer single questions later, either from a fixed
 * set or by combining several sources while a deletion is coordinated.
 */
#include "plugin/storage/chains/chain_registries.h"

#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {
namespace {

constexpr std::int32_t kWarningTraceLevel = 3;

class SimpleChainExistenceRegistry final : public ExistenceRegistry {
 public:
  explicit SimpleChainExistenceRegistry(ChainIds chains) : chains_(std::move(chains)) {}
  bool GetValue(const std::uint64_t& chain) override { return chains_.count(chain) != 0; }

 private:
  const ChainIds chains_;
};

class ActualChainRegistry final : public ExistenceRegistry {
 public:
  ActualChainRegistry(std::shared_ptr<DeletionCoordinator> deletion,
                      std::shared_ptr<ExistenceRegistry> known,
                      std::shared_ptr<ExistenceRegistry> meta_exists,
                      std::shared_ptr<ItemStorageCoordinator> coordinator)
      : deletion_(std::move(deletion)),
        known_(std::move(known)),
        meta_exists_(std::move(meta_exists)),
        coordinator_(std::move(coordinator)) {}

  bool GetValue(const std::uint64_t& chain) override {
    // The flag is asked anew for each question, so the answer for one chain can change between
    // calls and must not be cached by a caller. With no deletion running, a listed chain counts
    // even without its meta stream.
    if (!deletion_->IsCoordinatingDeletion()) return known_->GetValue(chain);
    // Evaluation stops at the first false, so an unknown chain costs no meta stream lookup.
    return known_->GetValue(chain) && meta_exists_->GetValue(chain) &&
           !coordinator_->ContainsChain(chain);
  }

 private:
  const std::shared_ptr<DeletionCoordinator> deletion_;
  const std::shared_ptr<ExistenceRegistry> known_;
  const std::shared_ptr<ExistenceRegistry> meta_exists_;
  const std::shared_ptr<ItemStorageCoordinator> coordinator_;
};

}  // namespace

Common::Error CreateLastChainCorruptedError(const Common::LineTag& site) {
  return InitErrorWithMessage(site, kLastChainCorruptedErrorCode,
                              GetMessageText(kMsgLastChainCorrupted));
}

void ValidateStorageChains(const LastChainFinder& finder,
                           const std::shared_ptr<ArchivePlace>& place,
                           Core::Optional<std::uint64_t>& last_intact,
                           Core::Optional<std::uint64_t>& last) {
  // Both results are cleared before the reads that can throw, so a caller never sees values from
  // an earlier call.
  last_intact = Core::Optional<std::uint64_t>();
  last = Core::Optional<std::uint64_t>();
  const ChainIds chains = ReadChainMapProperty(*place, finder.GetChainsName());
  ChainIds corrupted = ReadChainMapProperty(*place, finder.GetCorruptedChainsName());
  for (auto chain = chains.rbegin(); chain != chains.rend(); ++chain) {
    const std::u16string meta = finder.GetMetaStreamName(*chain);
    // A listed chain without a meta stream is passed over, not recorded as corrupted: with 1, 2, 3
    // listed and 3 missing, a sound 2 becomes both results.
    if (!place->DoesExist(meta)) continue;
    const Common::Error integrity = place->CheckDataIntegrity(meta);
    // An error object carrying code 0 also counts as sound.
    if (!integrity.HasError() || integrity.GetCode() == 0) {
      last_intact = *chain;
      break;
    }
    Common::Error warning = finder.GetCorruptedChainError(*chain);
    TraceError(kWarningTraceLevel, SetErrorCause(warning, integrity));
    corrupted.insert(*chain);
  }
  // The set still holds the chains recorded earlier, as nothing here removes one. Returning when
  // it is empty avoids creating the property and keeps `rbegin` below valid.
  if (corrupted.empty()) {
    last = last_intact;
    return;
  }
  WriteChainMapProperty(*place, finder.GetCorruptedChainsName(), corrupted);
  const std::uint64_t highest = *corrupted.rbegin();
  // Intact 2 with corrupted {5} gives 5; intact 3 with corrupted {1} gives 3; with no intact chain
  // the highest corrupted one is taken.
  last = last_intact.HasValue() && last_intact.Get() > highest ? last_intact.Get() : highest;
}

std::shared_ptr<ExistenceRegistry> CreateSimpleChainExistenceRegistry(const ChainIds& chains) {
  return std::make_shared<SimpleChainExistenceRegistry>(chains);
}

std::shared_ptr<ExistenceRegistry> CreateActualChainRegistry(
    std::shared_ptr<DeletionCoordinator> deletion, std::shared_ptr<ExistenceRegistry> known,
    std::shared_ptr<ExistenceRegistry> meta_exists,
    std::shared_ptr<ItemStorageCoordinator> coordinator) {
  return std::make_shared<ActualChainRegistry>(std::move(deletion), std::move(known),
                                               std::move(meta_exists), std::move(coordinator));
}

}  // namespace AppBackup
