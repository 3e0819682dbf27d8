/*
 * Transfers one item's content from a reader to a writer in two independent steps. Properties go
 * rank by rank: the rank is filtered, its map duplicated, bookkeeping and excluded names erased,
 * and the remainder written. Blobs go one at a time, each target stream being closed before the
 * next is created.
 */
#include "plugin/bridge/data_copy.h"

#include <memory>

#include "plugin/bridge/deduplication_properties.h"
#include "plugin/streams/file_over_stream.h"

namespace AppBackup {
namespace {

// Ranks a client may write; the item layer's own ranks above are not copied.
constexpr std::uint32_t kHighestClientRank = 255;

bool CarriesBookkeeping(std::uint32_t rank) {
  return rank == kHighestClientRank || rank == kLegacyBlobMetaRank;
}

}  // namespace

void CopyDataProperties(const DataReader& reader, DataWriter& writer,
                        const PropertyExclusions& exclusions) {
  std::vector<std::uint32_t> ranks;
  reader.GetAttributeRanks(ranks);
  for (const std::uint32_t rank : ranks) {
    if (rank > kHighestClientRank && rank != kLegacyBlobMetaRank) continue;
    PropertyMapHolder stored;
    // A rank that yields no map is still written, with an empty one.
    reader.ReadProperties(rank, stored);
    // A copy: the reader may hand out the map it keeps.
    auto properties = std::make_shared<PropertyMap>(stored == nullptr ? PropertyMap{} : *stored);
    if (CarriesBookkeeping(rank)) properties = RemoveDeduplicationProperties(properties);
    if (const auto excluded = exclusions.find(rank); excluded != exclusions.end()) {
      // Erasing a name the map does not hold does nothing, so exclusions may list names that are
      // absent.
      for (const std::string& name : excluded->second) properties->erase(name);
    }
    writer.WriteProperties(rank, std::move(properties));
  }
}

void CopyDataBlobs(const DataReader& reader, DataWriter& writer) {
  std::vector<BlockInfo> infos;
  reader.GetBlobInfos(infos);
  for (const BlockInfo& info : infos) {
    const std::unique_ptr<OutputStream> target = writer.CreateBlob(BlobRecord{info, nullptr});
    {
      // The inner scope destroys the source stream before the target is closed.
      const std::unique_ptr<InputStream> source = reader.ReadBlob(info.tag);
      CopyStream(*source, *target, kCopyBlockBytes);
    }
    target->Close();
  }
}

}  // namespace AppBackup
