// `IncrementalStorageReader`: the storage reader of an Incremental storage, over the metadata of
// its last intact chain (loaded on first need). It answers the session's chain questions for
// deleting backups, fills the session's property name encoder from the storage, and opens the
// storage's root (root_reader.h). Checking and replicating are not offered (0x15d0016).
//
// Thread safety: may be used from several threads. The place is asked once per chain whether its
// meta stream exists (under the cache's lock); the archive version is computed once, under a
// lock, registering the property names only on the encoder of the first caller's resolver; the
// registry of actual chains is replaced whole by `SetCoordinator`. Errors are thrown
// `Common::Error`s of the place, the metadata and the encoder, and 0x15d0034 for a property-name
// id beyond 16 bits. Chain questions and `OpenRootReader` before `SetCoordinator` raise 0x15d001f.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_storage.h"
#include "plugin/storage/chains/storage_utilities.h"
#include "plugin/storage/incremental/metadata.h"

namespace AppBackup {
class ArchivePlace;
}  // namespace AppBackup

namespace AppBackup::Incremental {

class BunchCache;

class IncrementalStorageReader final
    : public BaseItemStorageReader,
      public std::enable_shared_from_this<IncrementalStorageReader> {
 public:
  // Reads the storage's chain list "Incremental.chains" from the place.
  static std::shared_ptr<IncrementalStorageReader> Create(
      std::shared_ptr<ArchivePlace> place, std::shared_ptr<MetadataGenerator> metadata,
      std::shared_ptr<BunchCache> cache, Core::Optional<std::uint64_t> last_chain);

  void SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) override;
  // Listed by the storage, yet without a meta stream in the place.
  bool ContainsChain(std::uint64_t chain) const override;
  ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const override;
  ChainMap GetVersionsOfChains(const ChainMap& chains) const override;
  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override;
  // The archive version of the last chain's newest backup; absent when there is none.
  Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const override;
  void CheckItems(const ChainMap& chains, ItemCheckControl& control) override;
  bool Check(ItemCheckControl& control) override;
  void ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override;
  void Cancel() override {}

  IncrementalStorageReader(std::shared_ptr<ArchivePlace> place,
                           std::shared_ptr<MetadataGenerator> metadata,
                           std::shared_ptr<BunchCache> cache,
                           Core::Optional<std::uint64_t> last_chain);

 private:
  std::shared_ptr<ExistenceRegistry> ActualChains() const;

  const std::shared_ptr<ArchivePlace> place_;
  const std::shared_ptr<MetadataGenerator> metadata_;
  const std::shared_ptr<BunchCache> cache_;
  const Core::Optional<std::uint64_t> last_chain_;
  const std::shared_ptr<ExistenceRegistry> listed_chains_;
  const std::shared_ptr<ExistenceRegistry> meta_exists_;
  std::shared_ptr<ExistenceRegistry> actual_chains_;  // atomic access only

  mutable std::mutex version_lock_;
  mutable bool version_computed_ = false;
  mutable Core::Optional<std::uint32_t> version_;
};

}  // namespace AppBackup::Incremental
