/*
 * Answers which chains hold which backups and opens the root reader over them. The constructor
 * prepares what the place tells about chains; SetCoordinator combines that with the deletion
 * coordinator into the registry of actual chains, and the two map queries and OpenRootReader raise
 * an error until it has run. Both map queries go through a short-lived mapper over the metadata
 * and that registry. Opening the root first settles the archive version, which may register
 * property names with the link resolver. Checking and replication are not supported.
 */
#include "plugin/storage/incremental/storage_reader.h"

#include <atomic>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/places/archive_place.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/chains/chain_registries.h"
#include "plugin/storage/chains/version_maps.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/root_reader.h"

namespace AppBackup::Incremental {
namespace {

constexpr std::uint64_t kSiteConstant = 0xE6093AD2B158C74F;
constexpr char16_t kChainsProperty[] = u"Incremental.chains";

class IncrementalChainMapper final : public ChainMapper {
 public:
  IncrementalChainMapper(std::shared_ptr<const Metadata> metadata,
                         std::shared_ptr<ExistenceRegistry> actual_chains)
      : metadata_(std::move(metadata)), actual_chains_(std::move(actual_chains)) {}

  // Gives one chain or none. A root of exactly this version is asked for first, since a chain's
  // range can also cover times at which no backup was made. An uncovered time is an empty answer
  // here, while GetBunchByTime throws for it.
  std::vector<std::uint64_t> GetChains(std::uint64_t version) const override {
    // Versions are unsigned and backup times signed: -5 arrives as 18446744073709551611 and turns
    // back into -5 here.
    const auto time = static_cast<std::int64_t>(version);
    if (!metadata_->HasRootOfVersion(time)) return {};
    const Core::Optional<ChainTimeRange> range = metadata_->FindChainOfVersion(time);
    if (range.IsEmpty()) return {};
    const auto chain = static_cast<std::uint64_t>(range.Get().chain_id);
    if (!actual_chains_->GetValue(chain)) return {};
    return {chain};
  }

  VersionSet GetVersions(std::uint64_t chain) const override {
    VersionSet versions;
    if (!actual_chains_->GetValue(chain)) return versions;
    auto roots = metadata_->GetRootsOfChain(chain);
    auto times = [](const RootItemDescriptor& root) { return root.item.backup_time; };
    Detail::UnaryTransformingDataEnumerator<std::int64_t, RootItemDescriptor, decltype(times)>
        backup_times(Detail::EnumeratorHolder<RootItemDescriptor>::Owned(std::move(roots)), times);
    InsertEnumeratedValues(backup_times, versions, versions.end(), kAllEnumeratedValues);
    return versions;
  }

 private:
  const std::shared_ptr<const Metadata> metadata_;
  const std::shared_ptr<ExistenceRegistry> actual_chains_;
};

// The names of the backup's encoding: the name at index i has id i; empty names give no name.
void InitPropertyEncoding(const RootItemDescriptor& root, PropertyNameEncoder& encoder) {
  const std::vector<std::string>& names = root.property_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Skipped names still use up their index: {"", "SessionId", "", "Size"} registers SessionId as
    // 1 and Size as 3.
    if (names[i].empty()) continue;
    // Ids have 16 bits; the checked narrowing keeps index 65536 from quietly becoming id 0.
    const std::uint16_t id =
        CheckedNarrowToUInt16(TARVO_ERROR_SITE(kSiteConstant), static_cast<std::uint32_t>(i));
    encoder.Register(names[i], id);
  }
}

}  // namespace

IncrementalStorageReader::IncrementalStorageReader(std::shared_ptr<ArchivePlace> place,
                                                   std::shared_ptr<MetadataGenerator> metadata,
                                                   std::shared_ptr<BunchCache> cache,
                                                   Core::Optional<std::uint64_t> last_chain)
    : place_(std::move(place)),
      metadata_(std::move(metadata)),
      cache_(std::move(cache)),
      last_chain_(std::move(last_chain)),
      listed_chains_(
          CreateSimpleChainExistenceRegistry(ReadChainMapProperty(*place_, kChainsProperty))),
      meta_exists_(CreateThreadSafeValueRegistry(
          std::make_unique<
              Detail::CachingFactory<std::uint64_t, bool, std::function<bool(std::uint64_t)>>>(
              [place = place_](std::uint64_t chain) {
                return DoesChainMetaExist(*place, chain);
              }))) {}

std::shared_ptr<IncrementalStorageReader> IncrementalStorageReader::Create(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<MetadataGenerator> metadata,
    std::shared_ptr<BunchCache> cache, Core::Optional<std::uint64_t> last_chain) {
  // Shared ownership is required: OpenRootReader calls shared_from_this, which fails on an object
  // that no shared_ptr owns.
  return std::make_shared<IncrementalStorageReader>(std::move(place), std::move(metadata),
                                                    std::move(cache), std::move(last_chain));
}

void IncrementalStorageReader::SetCoordinator(std::shared_ptr<ItemStorageCoordinator> coordinator) {
  // The base gets a copy before the pointer is moved into the registry below; the other way round
  // it would receive null.
  BaseItemStorageReader::SetCoordinator(coordinator);
  std::shared_ptr<ExistenceRegistry> actual = CreateActualChainRegistry(
      place_->GetDeletionCoordinator(), listed_chains_, meta_exists_, std::move(coordinator));
  // Readers on other threads may be taking the registry meanwhile.
  std::atomic_store(&actual_chains_, std::move(actual));
}

std::shared_ptr<ExistenceRegistry> IncrementalStorageReader::ActualChains() const {
  // The returned pointer is the caller's own share, so a later SetCoordinator can swap the
  // registry without pulling it from under a running query.
  std::shared_ptr<ExistenceRegistry> actual = std::atomic_load(&actual_chains_);
  if (actual == nullptr)
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "StoragesCoordinator");
  return actual;
}

bool IncrementalStorageReader::ContainsChain(std::uint64_t chain) const {
  return listed_chains_->GetValue(chain) && !meta_exists_->GetValue(chain);
}

ChainMap IncrementalStorageReader::GetChainsOfVersions(
    const std::set<std::uint64_t>& versions) const {
  std::shared_ptr<ExistenceRegistry> actual = ActualChains();
  const IncrementalChainMapper mapper(GetMetadata(*metadata_), std::move(actual));
  return BuildReverseVersionMap(mapper, versions);
}

ChainMap IncrementalStorageReader::GetVersionsOfChains(const ChainMap& chains) const {
  std::shared_ptr<ExistenceRegistry> actual = ActualChains();
  const IncrementalChainMapper mapper(GetMetadata(*metadata_), std::move(actual));
  return FilterVersionMap(mapper, chains);
}

std::unique_ptr<ItemReader> IncrementalStorageReader::OpenRootReader(
    std::shared_ptr<LinkResolver> resolver) {
  (void)GetArchiveVersion(resolver);
  std::shared_ptr<ExistenceRegistry> actual = ActualChains();
  // shared_from_this lets the root reader keep this storage reader alive. The registry passed on
  // is the one of this moment: a later SetCoordinator does not replace it in root readers already
  // open.
  return CreateIncrementalRootReader(place_, GetMetadata(*metadata_), cache_, last_chain_,
                                     std::move(actual), std::move(resolver), shared_from_this());
}

Core::Optional<std::uint32_t> IncrementalStorageReader::GetArchiveVersion(
    std::shared_ptr<LinkResolver> resolver) const {
  // Once, under the lock: concurrent first callers would otherwise race on the cache and
  // register the names twice.
  std::lock_guard guard(version_lock_);
  if (version_computed_) return version_;
  // Marked before anything is read: a failure below is not tried again.
  version_computed_ = true;
  // Without a last chain, or with no root in it, the version keeps its initial value and no names
  // are registered.
  if (last_chain_.IsEmpty()) return version_;
  const Core::Optional<RootItemDescriptor> root =
      GetMetadata(*metadata_)->FindLastRootOfChain(last_chain_.Get());
  if (root.IsEmpty()) return version_;
  version_ = root.Get().archive_version;
  // Names are registered only for versions above the default, and the resolver is used only in
  // this branch.
  if (version_.Get() > kDefaultArchiveVersion) {
    InitPropertyEncoding(root.Get(), *resolver->GetPropertyNameEncoder());
  }
  return version_;
}

void IncrementalStorageReader::CheckItems(const ChainMap&, ItemCheckControl&) {
  ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
}

// There is no return statement, so the call must throw on every path; if it could come back, the
// result would be undefined.
bool IncrementalStorageReader::Check(ItemCheckControl&) {
  ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
}

void IncrementalStorageReader::ReplicateItems(const ChainMap&, ItemStorageWriter&,
                                              ItemCheckControl&) {
  ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
}

}  // namespace AppBackup::Incremental
