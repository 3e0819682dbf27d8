/*
 * Answers questions about chains and root items from one bunch meta record held in memory.
 * `GetMetadata` asks a generator, which on its first request builds a `Metadata` through the
 * accessor; the constructor has the chain's bunch read and decode the record. Later queries scan
 * the two lists under the object's mutex and do not touch the bunch again. List order matters:
 * some queries take the first match and others the last.
 */
#include "plugin/storage/incremental/metadata.h"

#include <algorithm>
#include <utility>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/empty_enumerator.h"
#include "plugin/items/lazy_values.h"
#include "plugin/storage/incremental/bunch.h"

namespace AppBackup::Incremental {
namespace {

class MetadataAccessor final : public LazyValueGeneratorBase<std::shared_ptr<const Metadata>> {
 public:
  MetadataAccessor(std::shared_ptr<BunchCache> cache, std::uint64_t chain)
      : cache_(std::move(cache)), chain_(chain) {}

 protected:
  void Generate(std::shared_ptr<const Metadata>& value) override {
    value = std::make_shared<const Metadata>(*cache_, chain_);
  }

 private:
  const std::shared_ptr<BunchCache> cache_;
  const std::uint64_t chain_;
};

// A failed read leaves the `Metadata` constructor as an exception, so no half-filled object can
// exist.
BunchMeta LoadMeta(BunchCache& cache, std::uint64_t chain) {
  BunchMeta meta;
  cache.GetValue(chain)->GetMetaReader()->ReadMeta(meta);
  return meta;
}

}  // namespace

Metadata::Metadata(BunchCache& cache, std::uint64_t chain) : meta_(LoadMeta(cache, chain)) {}

bool Metadata::HasRootOfVersion(std::int64_t version) const {
  std::lock_guard guard(mutex_);
  return std::any_of(meta_.roots.begin(), meta_.roots.end(), [&](const RootItemDescriptor& root) {
    return root.item.backup_time == version;
  });
}

Core::Optional<ChainTimeRange> Metadata::FindChainOfVersion(std::int64_t version) const {
  std::lock_guard guard(mutex_);
  // Searches from the back: with chain 1 covering 10 to 20 and chain 2, listed after it, covering
  // 15 to 30, time 17 gives chain 2 and time 12 gives chain 1.
  const auto found =
      std::find_if(meta_.chains.rbegin(), meta_.chains.rend(),
                   [&](const ChainTimeRange& range) { return range.Covers(version); });
  if (found == meta_.chains.rend()) return {};
  return *found;
}

// The caller must already hold `mutex_` and keep it while using the returned pointer into `meta_`;
// locking here too would deadlock, as `std::mutex` is not recursive.
const ChainTimeRange* Metadata::FindFirstRange(std::uint64_t chain) const {
  for (const ChainTimeRange& range : meta_.chains) {
    if (static_cast<std::uint64_t>(range.chain_id) == chain) return &range;
  }
  return nullptr;
}

std::unique_ptr<DataEnumerator<RootItemDescriptor>> Metadata::GetRootsOfChain(
    std::uint64_t chain) const {
  std::vector<RootItemDescriptor> roots;
  {
    // The lock covers the search and the copying; the enumerator returned below owns its copies
    // and can be walked without the mutex.
    std::lock_guard guard(mutex_);
    const ChainTimeRange* range = FindFirstRange(chain);
    if (range == nullptr)
      return std::make_unique<Detail::EmptyDataEnumerator<RootItemDescriptor>>();
    for (const RootItemDescriptor& root : meta_.roots) {
      if (range->Covers(root.item.backup_time)) roots.push_back(root);
    }
  }
  return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<RootItemDescriptor>>>(
      std::move(roots));
}

Core::Optional<RootItemDescriptor> Metadata::FindLastRootOfChain(std::uint64_t chain) const {
  std::lock_guard guard(mutex_);
  const ChainTimeRange* range = FindFirstRange(chain);
  if (range == nullptr) return {};
  // Last by list position and not by time: roots listed with times 18 and 12 give 12.
  const auto found = std::find_if(
      meta_.roots.rbegin(), meta_.roots.rend(),
      [&](const RootItemDescriptor& root) { return range->Covers(root.item.backup_time); });
  if (found == meta_.roots.rend()) return {};
  return *found;
}

Core::Optional<RootItemDescriptor> Metadata::FindRootItem(const ItemUid& uid) const {
  std::lock_guard guard(mutex_);
  for (const RootItemDescriptor& root : meta_.roots) {
    if (root.item.name == uid.name &&
        (uid.backup_time == 0 || uid.backup_time == root.item.backup_time)) {
      return root;
    }
  }
  return {};
}

std::vector<RootItemDescriptor> Metadata::GetRootItems() const {
  std::lock_guard guard(mutex_);
  return meta_.roots;
}

std::shared_ptr<MetadataGenerator> CreateMetadataGenerator(std::shared_ptr<BunchCache> cache,
                                                           std::uint64_t chain) {
  // The accessor holds a reference to the cache, so the cache stays alive as long as the
  // generator.
  return std::make_shared<ThreadSafeValueGenerator<MetadataAccessor, Mutex>>(
      std::make_unique<MetadataAccessor>(std::move(cache), chain));
}

std::shared_ptr<const Metadata> GetMetadata(MetadataGenerator& generator) {
  std::shared_ptr<const Metadata> metadata;
  generator.GetValue(metadata);
  return metadata;
}

}  // namespace AppBackup::Incremental
