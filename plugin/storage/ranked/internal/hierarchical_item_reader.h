// The item reader of one stored item (a session item or any item below one): it answers from the
// item reading databases of the item's bunch, reads blobs through the bunch's blob reader, and
// makes the readers of its children, so a whole tree is walked with readers of this kind. It is
// handed out inside a caching reader that shares its spin lock; the item's child rank list is read
// once per reader, under that lock, and a failure to read it is kept and raised again.
//
// Thread-safe through that lock and the databases' own mutexes; a blob stream belongs to its
// caller. Errors: the databases', the link resolver's and the blob reader's, as thrown; 0x165000c
// for a reference that leads back to itself, its item or an ancestor, when it is reached.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/storage/ranked/internal/item_reading_database.h"
#include "plugin/storage/ranked/item_header.h"

namespace AppBackup {

class LinkResolver;
class PositionalReader;

// Where an item's row lies: its id in its own database, whose rank is 0 for a session item and the
// child rank it was found under for every other item.
struct ItemKey {
  std::uint64_t item_id = 0;
  std::uint32_t database_rank = 0;
};

// `attribute_ranks` maps an attribute rank to the database holding it: `SessionItemRankMapping`
// for a session item, `RegularItemRankMapping` below. Opens the key's database if needed.
ItemReaderPtr CreateSqliteHierarchicalItemReader(
    const ItemKey& key, std::uint32_t rank, const ItemUid& uid,
    std::shared_ptr<RankMapping> attribute_ranks, std::shared_ptr<ItemReadingDatabases> databases,
    std::shared_ptr<PositionalReader> blob_reader, std::shared_ptr<LinkResolver> resolver,
    const Core::Optional<std::uint32_t>& archive_version);

}  // namespace AppBackup
