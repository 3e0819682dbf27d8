// `Metadata`: the bunch meta record of an Incremental storage's last chain, which lists every
// chain of the storage with the backup times it covers and the root item of every backup. It is
// loaded once per open storage through the generator of `CreateMetadataGenerator`, and never
// changes afterwards.
//
// Thread safety: the generator loads under its own mutex, so concurrent first requests read the
// record once and all get the same object, or the same failure, which it keeps for good. Each
// query holds the metadata's mutex for its duration and returns copies. Times and chain ids
// compare as signed 64-bit numbers. Queries raise nothing; loading raises what the bunch cache,
// the bunch and the record readers raise (bunch.h, records.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/foundation/system/value_generator.h"
#include "plugin/storage/incremental/records.h"
#include "plugin/values/item_uid.h"

namespace AppBackup::Incremental {

class BunchCache;

class Metadata {
 public:
  // Reads the bunch meta record of `chain` through the cache.
  Metadata(BunchCache& cache, std::uint64_t chain);
  explicit Metadata(BunchMeta meta) : meta_(std::move(meta)) {}
  Metadata(const Metadata&) = delete;
  Metadata& operator=(const Metadata&) = delete;

  // Whether some backup has this backup time.
  bool HasRootOfVersion(std::int64_t version) const;
  // The range covering the time; of overlapping ranges, the one latest in the list.
  Core::Optional<ChainTimeRange> FindChainOfVersion(std::int64_t version) const;
  // The roots inside the first range of the chain, in list order; empty for an unknown chain.
  std::unique_ptr<DataEnumerator<RootItemDescriptor>> GetRootsOfChain(std::uint64_t chain) const;
  // The last of those roots.
  Core::Optional<RootItemDescriptor> FindLastRootOfChain(std::uint64_t chain) const;
  // The first root of the uid's name (exact units) and, unless the uid's time is 0, its time.
  Core::Optional<RootItemDescriptor> FindRootItem(const ItemUid& uid) const;
  // A copy of every root, in list order.
  std::vector<RootItemDescriptor> GetRootItems() const;

 private:
  const ChainTimeRange* FindFirstRange(std::uint64_t chain) const;

  mutable std::mutex mutex_;
  BunchMeta meta_;
};

using MetadataGenerator = ValueGenerator<std::shared_ptr<const Metadata>>;

// Loads the metadata of `chain` (the storage's last) on the first request.
std::shared_ptr<MetadataGenerator> CreateMetadataGenerator(std::shared_ptr<BunchCache> cache,
                                                           std::uint64_t chain);

// The generator's value; its failure, kept, raised again.
std::shared_ptr<const Metadata> GetMetadata(MetadataGenerator& generator);

}  // namespace AppBackup::Incremental
