// The read side of one rank database of a bunch: `ItemReadingDatabase` answers what the storage
// root and the item readers ask about items (identity, attribute and child ranks, properties,
// blob locations, children, references) through ten statements prepared once per database and
// reset per call. `CreateItemReadingDatabaseProvider` hands them out by rank, building each on
// its first request and keeping it. The object of an attached rank database keeps one statement
// open for its life, and with it the read transactions of its connection.
//
// Thread-safe: each database serialises its statements under its own recursive mutex, released
// before a reference is resolved; the provider holds its own mutex around each whole request.
// Errors: 0x1630003 for an item id without a row, 0x15e001c for a rank without properties,
// 0x15e001d for a tag without a blob, the link resolver's 0x165000c; SQLite's as thrown. A request
// that fails leaves the object usable and the provider without an entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/lazy_values.h"
#include "plugin/storage/ranked/internal/item_writing_database.h"
#include "plugin/values/item_uid.h"

namespace Data {
class QueryResult;
}  // namespace Data

namespace AppBackup {

class LinkResolver;
class PropertyNameEncoder;
class RankedDatabaseProvider;

inline constexpr std::uint32_t kItemNotInDatabaseErrorCode = 0x1630003;

// What a listing of children also reads of each child from the child's own database (the one it is
// listed in), so that the child's reader need not ask that database again per child.
struct ChildItemLists {
  std::vector<std::uint32_t> children_ranks;  // as ReadChildrenRanks gives them
  bool has_references = false;
  friend bool operator==(const ChildItemLists&, const ChildItemLists&) = default;
};

// A child row as its parent's child-rank database holds it.
struct ChildItemRecord {
  std::uint64_t item_id = 0;  // in the queried rank database
  std::uint32_t rank = 0;     // the child's items.rank
  ItemUid uid;
  std::optional<ChildItemLists> lists;  // filled by ReadChildItems, empty from FindChildItem
  friend bool operator==(const ChildItemRecord&, const ChildItemRecord&) = default;
};

// Sees a reference's target (its full path and backup time) before it is resolved, and throws to
// refuse it; an empty check refuses nothing.
using ReferenceCheck = std::function<void(const ItemUid& target)>;

class ItemReadingDatabase {
 public:
  virtual void ReadItemUidAndRank(std::uint64_t item_id, ItemUid& uid, std::uint32_t& rank) = 0;
  // The resolved reference named like `child` (any backup time when its time is 0); null when the
  // item holds none. `backup_time` is the referring item's, handed to the resolver.
  virtual ItemReaderPtr FindReferencedChild(std::uint64_t item_id, std::int64_t backup_time,
                                            const ItemUid& child,
                                            const std::shared_ptr<LinkResolver>& resolver,
                                            const ReferenceCheck& check) = 0;
  // Every reference of the item, each checked and resolved when read.
  virtual std::unique_ptr<ItemReaderEnumerator> GetReferencedChildren(
      std::uint64_t item_id, std::int64_t backup_time,
      const std::shared_ptr<LinkResolver>& resolver, ReferenceCheck check) const = 0;
  virtual std::vector<std::uint32_t> ReadAttributeRanks(std::uint64_t item_id) const = 0;
  virtual std::vector<std::uint32_t> ReadChildrenRanks(std::uint64_t item_id) const = 0;
  virtual std::vector<BlockInfo> ReadBlobInfos(std::uint64_t item_id) = 0;
  // Names are text up to archive version 2 (or none), encoder ids from 3 on; the first row of a
  // name wins.
  virtual PropertyMapHolder ReadAttributes(std::uint64_t item_id, std::uint32_t item_rank,
                                           std::uint32_t attribute_rank,
                                           const Core::Optional<std::uint32_t>& archive_version,
                                           const PropertyNameEncoder& encoder) = 0;
  virtual BlobLocation ReadItemBlobInfo(std::uint64_t item_id, std::uint8_t tag) = 0;
  // Any backup time when the uid's time is 0.
  virtual std::optional<ChildItemRecord> FindChildItem(std::uint64_t parent_id,
                                                       std::uint32_t parent_rank,
                                                       const ItemUid& uid) = 0;
  virtual std::vector<ChildItemRecord> ReadChildItems(std::uint64_t parent_id,
                                                      std::uint32_t parent_rank) = 0;
  virtual ~ItemReadingDatabase() = default;
};

using ItemReadingDatabases = ValueRegistry<std::uint32_t, std::shared_ptr<ItemReadingDatabase>>;

// The uid in three columns of an items row from `first`: type, backup time, name. A type stored
// unsigned or, as older storages hold it, signed reads back as the same 32-bit type.
ItemUid ReadItemUidColumns(Data::QueryResult& result, std::int32_t first);

// Prepares every statement on `database` (an attached rank database, or the writer database).
std::unique_ptr<ItemReadingDatabase> CreatePrecompiledQueryItemReadingDatabase(
    std::shared_ptr<Data::Database> database);

std::unique_ptr<ItemReadingDatabases> CreateItemReadingDatabaseProvider(
    std::shared_ptr<RankedDatabaseProvider> provider);

}  // namespace AppBackup
