// The rows of one rank database of a bunch, written item by item: `ItemWritingDatabase` inserts
// into the item tables of one attached rank database through statements prepared once and rebound
// per row; `CreateItemWritingDatabaseProvider` keeps one per rank for the headers below one session
// item. `PropertyValueBinder` binds a property value as (valueType, value).
//
// Each database object serialises its operations with its own mutex; the per-rank cache has no
// lock (only the thread that writes headers uses it). SQLite failures propagate as thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugin/items/lazy_values.h"
#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"

namespace Data {
class Database;
class Parametrized;
}  // namespace Data

namespace AppBackup {

class PropertyNameEncoder;
class RankedDatabaseProvider;

// Where one blob's bytes lie: the rank's blob file of the bunch, offset and length.
struct BlobLocation {
  std::uint32_t rank = 0;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  friend bool operator==(const BlobLocation&, const BlobLocation&) = default;
};

// The attributes.valueType codes. Both text kinds share one code, as do bytes and GUIDs.
inline constexpr std::int32_t kNumberValueType = 2;
inline constexpr std::int32_t kTextValueType = 3;
inline constexpr std::int32_t kFlagValueType = 4;
inline constexpr std::int32_t kBytesValueType = 5;

// Binds the value's type code to `type_index` and then the value to `value_index`.
void BindPropertyValue(Data::Parametrized& command, std::int32_t type_index,
                       std::int32_t value_index, const PropertyValueType& value);

class ItemWritingDatabase {
 public:
  // The new itemId.
  virtual std::uint64_t InsertItem(std::uint32_t item_rank, const ItemUid& uid) = 0;
  virtual void InsertBlobs(std::uint64_t item_id,
                           const std::map<std::uint8_t, BlobLocation>& blobs) = 0;
  // Each reference's name is the referenced item's escaped full path; its last component,
  // unescaped, is the name it is found under.
  virtual void InsertChildReferences(std::uint64_t item_id, const std::vector<ItemUid>& refs) = 0;
  // Names are stored as text up to archive version 2, as encoder ids above it.
  virtual void InsertAttributes(std::uint64_t item_id, std::uint32_t item_rank,
                                std::uint32_t attribute_rank, const PropertyMap& properties,
                                PropertyNameEncoder& encoder, std::uint32_t archive_version) = 0;
  // One row per rank; the ranks are distinct.
  virtual void InsertAttributeRanks(std::uint64_t item_id,
                                    std::span<const std::uint32_t> ranks) = 0;
  virtual void InsertChildrenRanks(std::uint64_t item_id, std::span<const std::uint32_t> ranks) = 0;
  virtual void InsertChildren(std::uint64_t parent_id, std::uint32_t parent_rank,
                              std::span<const std::uint64_t> children) = 0;
  // The links of a child written after its parent: its children row here, and the parent's
  // childrenRanks row in the parent's database; rows already there are kept.
  virtual void LinkChild(std::uint64_t child_id, std::uint64_t parent_id,
                         std::uint32_t parent_rank) = 0;
  virtual void AddChildrenRank(std::uint64_t parent_id, std::uint32_t rank) = 0;
  virtual ~ItemWritingDatabase() = default;
};

using ItemWritingDatabases = ValueRegistry<std::uint32_t, std::shared_ptr<ItemWritingDatabase>>;

// How `InsertItem` learns the new row's id. `kReturnedByInsert` holds on any connection;
// `kLastOnConnection` reads the connection's last inserted row, which is this insert's only when no
// other thread inserts on the connection, and spares each insert the result table of RETURNING.
enum class ItemIdSource { kReturnedByInsert, kLastOnConnection };

// Prepares every statement on `database` (an attached rank database, or the writer database).
std::unique_ptr<ItemWritingDatabase> CreatePrecompiledQueryItemWritingDatabase(
    std::shared_ptr<Data::Database> database, ItemIdSource ids = ItemIdSource::kReturnedByInsert);

// One database object per rank, made on first use over the provider's read-write database. The rank
// databases lie on the items buffer's connection, where only the thread that writes headers
// inserts, so they take ids from the connection; the writer database, on whose connection the
// property-name saver inserts from any thread, from the insert.
std::unique_ptr<ItemWritingDatabases> CreateItemWritingDatabaseProvider(
    std::shared_ptr<RankedDatabaseProvider> provider);

}  // namespace AppBackup
