// The root of an Incremental storage: a virtual item without data whose children are the storage's
// backups, one session item per root item of the metadata whose chain the storage counts as
// actual, in metadata order. A session item reads as its root item (item_reader.h) with the
// session attribute of the item layer: "Chain", and, when the place's backups accessor can tell
// backup meta records (backup_meta.h), the backup-meta properties.
//
// The root reader never changes; enumerations work on their own copy of the metadata's root list
// and keep what they need alive. Errors are thrown `Common::Error`s: 0x1650015 for a root whose
// backup time no chain covers (never skipped), 0xac0001 when the storage has no chain, and those
// of the bunches, the registry and the item readers.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/storage/chains/storage_utilities.h"
#include "plugin/storage/incremental/records.h"

namespace AppBackup {
class ArchivePlace;
class ItemStorageReader;
class LinkResolver;
}  // namespace AppBackup

namespace AppBackup::Incremental {

class BunchCache;
class Metadata;

inline constexpr std::uint32_t kItemNotInArchiveErrorCode = 0x1650015;

// `storage` is the storage reader whose storage information the session items carry.
std::unique_ptr<ItemReader> CreateIncrementalRootReader(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<const Metadata> metadata,
    std::shared_ptr<BunchCache> cache, Core::Optional<std::uint64_t> chain,
    std::shared_ptr<ExistenceRegistry> actual_chains, std::shared_ptr<LinkResolver> resolver,
    std::shared_ptr<const ItemStorageReader> storage);

// The range covering `time`; 0x1650015 when none does.
ChainTimeRange GetBunchByTime(const Metadata& metadata, std::int64_t time);

}  // namespace AppBackup::Incremental
