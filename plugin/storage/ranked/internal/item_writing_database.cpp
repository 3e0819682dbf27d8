/*
 * Writes items, their blob locations, properties, references and parent links as rows of one
 * attached schema. The constructor prepares the insert statements for that schema; each call then
 * binds its arguments under `lock_` and runs a statement once per row. `InsertItem` comes first,
 * because the other methods key their rows by the ids it returns. No transaction is opened here,
 * so rows written before a failure stay until a transaction around the calls is rolled back. The
 * factory near the end chooses by rank how a new id is obtained.
 */
#include "plugin/storage/ranked/internal/item_writing_database.h"

#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"

namespace AppBackup {
namespace {

// Statement texts; "{0}" is the schema the rank database is attached under.
const char16_t* const kInsertItemSql = u"INSERT INTO {0}.items VALUES(NULL,?,?,?,?)";
// The NULL in the first column lets SQLite assign the id. Both item statements take the same four
// parameters, so `InsertItem` binds them alike and differs only in how it runs them.
const char16_t* const kInsertItemReturningIdSql =
    u"INSERT INTO {0}.items VALUES(NULL,?,?,?,?) RETURNING itemId";
const char16_t* const kInsertBlobSql = u"INSERT INTO {0}.blobs VALUES(?,?,?,?,?)";
const char16_t* const kInsertChildRefSql = u"INSERT INTO {0}.childrenRefs VALUES(?,?,?,?)";
const char16_t* const kInsertAttributeSql = u"INSERT INTO {0}.attributes VALUES(?,?,?,?,?,?)";
const char16_t* const kInsertAttributeRankSql = u"INSERT INTO {0}.attributesRanks VALUES(?,?)";
const char16_t* const kInsertChildrenRankSql = u"INSERT INTO {0}.childrenRanks VALUES(?,?)";
const char16_t* const kInsertChildSql = u"INSERT INTO {0}.children VALUES(?,?,?)";
// OR IGNORE skips a row that would break a uniqueness constraint, so linking the same child twice
// is no error; the plain inserts above would throw on such a row.
const char16_t* const kLinkChildSql = u"INSERT OR IGNORE INTO {0}.children VALUES(?,?,?)";
const char16_t* const kAddChildrenRankSql = u"INSERT OR IGNORE INTO {0}.childrenRanks VALUES(?,?)";

// Parameters of the attributes statement bound per property.
constexpr std::int32_t kAttributeNameIndex = 4;
constexpr std::int32_t kAttributeTypeIndex = 5;
// These three indexes must follow the order of the placeholders in `kInsertAttributeSql`.
// Parameters 1 to 3 hold the item id and the two ranks and are bound once per call.
constexpr std::int32_t kAttributeValueIndex = 6;

constexpr std::uint32_t kLastTextNameArchiveVersion = 2;

// Keeps the bits and changes only the sign reading: 0x80000001 is stored as -2147483647, and
// casting it back to 32 unsigned bits restores it. SQL that orders or compares such a column sees
// the negative number.
std::int32_t AsInt32(std::uint32_t value) { return static_cast<std::int32_t>(value); }
std::int64_t AsInt64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

class PrecompiledQueryItemWritingDatabase final : public ItemWritingDatabase {
 public:
  // Members are initialised in declaration order, so `database_` and `connection_` are ready
  // before the first `Prepare`. SQLite compiles a statement against the existing schema, so the
  // tables must be there by now; a failure throws and leaves no half-built object.
  PrecompiledQueryItemWritingDatabase(std::shared_ptr<Data::Database> database, ItemIdSource ids)
      : database_(std::move(database)),
        connection_(database_->GetConnection()),
        ids_(ids),
        items_(Prepare(ids == ItemIdSource::kReturnedByInsert ? kInsertItemReturningIdSql
                                                              : kInsertItemSql)),
        blobs_(Prepare(kInsertBlobSql)),
        child_refs_(Prepare(kInsertChildRefSql)),
        attributes_(Prepare(kInsertAttributeSql)),
        attribute_ranks_(Prepare(kInsertAttributeRankSql)),
        children_ranks_(Prepare(kInsertChildrenRankSql)),
        children_(Prepare(kInsertChildSql)),
        link_child_(Prepare(kLinkChildSql)),
        add_children_rank_(Prepare(kAddChildrenRankSql)) {}

  std::uint64_t InsertItem(std::uint32_t item_rank, const ItemUid& uid) override {
    const std::lock_guard<Mutex> guard(lock_);
    items_->BindInt32(1, AsInt32(item_rank));
    // The unsigned value, so that the sqlite3 tool shows type 0x80000001 as 2147483649.
    items_->BindInt64(2, uid.item_type);
    items_->BindInt64(3, uid.backup_time);
    items_->BindString(4, uid.name);
    // `lock_` guards this object only, not the connection. Another object inserting on the same
    // connection between these two calls would change the last id, which is why this mode needs a
    // single inserting thread.
    if (ids_ == ItemIdSource::kLastOnConnection) {
      items_->ExecuteNonQuery();
      return static_cast<std::uint64_t>(connection_->GetLastInsertedId());
    }
    // The id is copied out before the reset below, since the row can no longer be read once the
    // statement is reset.
    const std::int64_t item_id = items_->ExecuteQuery()->GetInt64(0);
    // The insert is done by its first step; the reset ends the statement, which would otherwise
    // keep the transaction from committing.
    items_->ResetAll();
    return static_cast<std::uint64_t>(item_id);
  }

  void InsertBlobs(std::uint64_t item_id,
                   const std::map<std::uint8_t, BlobLocation>& blobs) override {
    const std::lock_guard<Mutex> guard(lock_);
    for (const auto& [tag, location] : blobs) {
      blobs_->BindInt64(1, AsInt64(item_id));
      blobs_->BindInt32(2, tag);
      // This is the rank of the blob file that holds the bytes, which the caller gives separately
      // from the rank of this database.
      blobs_->BindInt32(3, AsInt32(location.rank));
      blobs_->BindInt64(4, AsInt64(location.position));
      blobs_->BindInt64(5, AsInt64(location.size));
      blobs_->ExecuteNonQuery();
    }
  }

  void InsertChildReferences(std::uint64_t item_id, const std::vector<ItemUid>& refs) override {
    const std::lock_guard<Mutex> guard(lock_);
    for (const ItemUid& ref : refs) {
      child_refs_->BindInt64(1, AsInt64(item_id));
      // The last path component gets a column of its own so that a reference can be looked up by
      // child name, while the full path beside it identifies the target. The item type of `ref` is
      // not stored.
      child_refs_->BindString(2, CreatePathBuilder(ref.name)->GetChild());
      child_refs_->BindString(3, ref.name);
      child_refs_->BindInt64(4, ref.backup_time);
      child_refs_->ExecuteNonQuery();
    }
  }

  void InsertAttributes(std::uint64_t item_id, std::uint32_t item_rank,
                        std::uint32_t attribute_rank, const PropertyMap& properties,
                        PropertyNameEncoder& encoder, std::uint32_t archive_version) override {
    // The lock also covers `encoder.Encode` below, so the encoder must not wait for a thread that
    // needs this object. With empty `properties` nothing is inserted.
    const std::lock_guard<Mutex> guard(lock_);
    attributes_->BindInt64(1, AsInt64(item_id));
    attributes_->BindInt32(2, AsInt32(item_rank));
    attributes_->BindInt32(3, AsInt32(attribute_rank));
    // Bytes are bound where they lie: a panel's metadata document can run to a hundred megabytes,
    // which SQLite copies once more into its record. No pointer into `properties` outlives the
    // call.
    struct UnbindValue {
      Data::Command& command;
      // Runs on return and on a throw alike, and before `guard` releases the lock because it is
      // declared later. An exception leaving a destructor would end the process, hence the
      // catch-all.
      ~UnbindValue() {
        try {
          command.Reset(kAttributeValueIndex);
        } catch (...) {
          // The statement is gone; so is what it pointed to.
        }
      }
    } const unbind{*attributes_};
    for (const auto& [name, value] : properties) {
      // Version 2 still stores the name as text; version 3 is the first to store the encoder's id.
      // Both go into the same column, so a reader needs the archive version to interpret it.
      if (archive_version > kLastTextNameArchiveVersion) {
        attributes_->BindInt32(kAttributeNameIndex, encoder.Encode(name));
      } else {
        attributes_->BindUtf8String(kAttributeNameIndex, name);
      }
      // Only plain bytes can be bound in place, as they live in `properties` for the whole call. A
      // GUID goes through `BindPropertyValue`, whose byte buffer is local to it. The type code
      // must stay the one `BindPropertyValue` uses for bytes.
      if (const auto* bytes = std::get_if<PropertyBytes>(&value)) {
        attributes_->BindInt32(kAttributeTypeIndex, kBytesValueType);
        attributes_->BindBlobInPlace(kAttributeValueIndex, *bytes);
      } else {
        BindPropertyValue(*attributes_, kAttributeTypeIndex, kAttributeValueIndex, value);
      }
      attributes_->ExecuteNonQuery();
    }
  }

  void InsertAttributeRanks(std::uint64_t item_id, std::span<const std::uint32_t> ranks) override {
    InsertRanks(*attribute_ranks_, item_id, ranks);
  }

  void InsertChildrenRanks(std::uint64_t item_id, std::span<const std::uint32_t> ranks) override {
    InsertRanks(*children_ranks_, item_id, ranks);
  }

  void InsertChildren(std::uint64_t parent_id, std::uint32_t parent_rank,
                      std::span<const std::uint64_t> children) override {
    const std::lock_guard<Mutex> guard(lock_);
    for (const std::uint64_t child : children) BindChild(*children_, child, parent_id, parent_rank);
  }

  // Called on the database of the child's rank, while `AddChildrenRank` goes to the parent's. For
  // a child in rank 5 under a parent in rank 2, rank 5 gets `LinkChild(child, parent, 2)` and rank
  // 2 gets `AddChildrenRank(parent, 5)`.
  void LinkChild(std::uint64_t child_id, std::uint64_t parent_id,
                 std::uint32_t parent_rank) override {
    const std::lock_guard<Mutex> guard(lock_);
    BindChild(*link_child_, child_id, parent_id, parent_rank);
  }

  void AddChildrenRank(std::uint64_t parent_id, std::uint32_t rank) override {
    InsertRanks(*add_children_rank_, parent_id, std::span<const std::uint32_t>(&rank, 1));
  }

 private:
  std::unique_ptr<Data::Command> Prepare(const char16_t* text) {
    return connection_->CreateCommand(FormatWithArgument(text, database_->GetName()));
  }

  // Takes the lock itself, unlike `BindChild`. The item id is bound once and kept across
  // executions: ranks {1, 4} for item 7 give the rows (7, 1) and (7, 4).
  void InsertRanks(Data::Command& command, std::uint64_t item_id,
                   std::span<const std::uint32_t> ranks) {
    if (ranks.empty()) return;  // most items have no children: no bind for nothing
    const std::lock_guard<Mutex> guard(lock_);
    command.BindInt64(1, AsInt64(item_id));
    for (const std::uint32_t rank : ranks) {
      command.BindInt32(2, AsInt32(rank));
      command.ExecuteNonQuery();
    }
  }

  // Also executes the statement, and takes no lock: callers must hold `lock_`, or two threads
  // could mix their bindings. `parent_rank` is stored because an item id has meaning only within
  // its own rank's database.
  static void BindChild(Data::Command& command, std::uint64_t child_id, std::uint64_t parent_id,
                        std::uint32_t parent_rank) {
    command.BindInt64(1, AsInt64(child_id));
    command.BindInt64(2, AsInt64(parent_id));
    command.BindInt32(3, AsInt32(parent_rank));
    command.ExecuteNonQuery();
  }

  const std::shared_ptr<Data::Database> database_;
  const std::shared_ptr<Data::Connection> connection_;
  // Chooses the text of `items_` and the way `InsertItem` reads the id; the two must agree, since
  // only the RETURNING text yields a row.
  const ItemIdSource ids_;
  // Declared after the connection: commands go first.
  const std::unique_ptr<Data::Command> items_;
  const std::unique_ptr<Data::Command> blobs_;
  const std::unique_ptr<Data::Command> child_refs_;
  const std::unique_ptr<Data::Command> attributes_;
  const std::unique_ptr<Data::Command> attribute_ranks_;
  const std::unique_ptr<Data::Command> children_ranks_;
  const std::unique_ptr<Data::Command> children_;
  const std::unique_ptr<Data::Command> link_child_;
  const std::unique_ptr<Data::Command> add_children_rank_;
  Mutex lock_;  // held by every operation for its whole run
};

// Builds the object for a rank when the cache has none. The statements are prepared at that point,
// so the rank's tables must already exist.
struct WritingDatabaseFactory {
  std::shared_ptr<RankedDatabaseProvider> provider;
  std::shared_ptr<ItemWritingDatabase> operator()(std::uint32_t rank) const {
    return CreatePrecompiledQueryItemWritingDatabase(provider->GetReadWriteRankDatabase(rank),
                                                     rank == kWriterDatabaseRank
                                                         ? ItemIdSource::kReturnedByInsert
                                                         : ItemIdSource::kLastOnConnection);
  }
};

}  // namespace

// The variant's held type selects the branch, and the final `static_assert` stops compilation if a
// new alternative is added without one.
void BindPropertyValue(Data::Parametrized& command, std::int32_t type_index,
                       std::int32_t value_index, const PropertyValueType& value) {
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          command.BindInt32(type_index, kNumberValueType);
          // Values from 2^63 up are stored as negative numbers: the largest 64-bit value becomes
          // -1 and is restored by casting back.
          command.BindInt64(value_index, AsInt64(held));
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          command.BindInt32(type_index, kTextValueType);
          command.BindString(value_index, held);
        } else if constexpr (std::is_same_v<T, bool>) {
          command.BindInt32(type_index, kFlagValueType);
          command.BindBool(value_index, held);
        } else if constexpr (std::is_same_v<T, PropertyBytes>) {
          command.BindInt32(type_index, kBytesValueType);
          command.BindBlob(value_index, held);
        } else if constexpr (std::is_same_v<T, Common::Guid>) {
          // Stores the GUID's bytes in their in-memory layout, so a reader must copy them back the
          // same way. Nothing in the row tells them from a byte value of equal length.
          std::vector<std::uint8_t> bytes(sizeof(held));
          std::memcpy(bytes.data(), &held, sizeof(held));
          command.BindInt32(type_index, kBytesValueType);
          command.BindBlob(value_index, bytes);
        } else {
          static_assert(std::is_same_v<T, std::string>);
          command.BindInt32(type_index, kTextValueType);
          command.BindUtf8String(value_index, held);
        }
      },
      value);
}

std::unique_ptr<ItemWritingDatabase> CreatePrecompiledQueryItemWritingDatabase(
    std::shared_ptr<Data::Database> database, ItemIdSource ids) {
  return std::make_unique<PrecompiledQueryItemWritingDatabase>(std::move(database), ids);
}

std::unique_ptr<ItemWritingDatabases> CreateItemWritingDatabaseProvider(
    std::shared_ptr<RankedDatabaseProvider> provider) {
  return std::make_unique<Detail::CachingFactory<
      std::uint32_t, std::shared_ptr<ItemWritingDatabase>, WritingDatabaseFactory>>(
      WritingDatabaseFactory{std::move(provider)});
}

}  // namespace AppBackup
