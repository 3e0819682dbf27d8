/*
 * Answers questions about stored items from one attached rank database, using statements prepared
 * once and reused for its life. A call takes the lock, resets its statement, binds the ids and
 * copies the rows into plain values before the lock goes, so no caller ever holds a live result.
 * For references only the targets are copied under the lock; checking and resolving them comes
 * afterwards. The factory at the end makes one such object per rank when it is first asked for and
 * keeps it for later callers.
 */
#include "plugin/storage/ranked/internal/item_reading_database.h"

#include <charconv>
#include <mutex>
#include <string>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/archive_versions.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x1E6B94D0A5C3F287;

// Statement texts; "{0}" is the schema the rank database is attached under.
const char16_t* const kItemSql =
    u"SELECT rank, type, backupTime, name FROM {0}.items WHERE itemId=?";
const char16_t* const kReferencesSql =
    u"SELECT fullPath, backupTime FROM {0}.childrenRefs WHERE itemId=?";
// The requested backup time is bound to both last parameters. 0 makes the first comparison true,
// so any reference with the name matches; 1500 leaves only rows whose time is 1500.
const char16_t* const kReferenceSql =
    u"SELECT fullPath, backupTime FROM {0}.childrenRefs WHERE itemId=? AND name=? AND "
    u"(0=? OR backupTime=?)";
const char16_t* const kAttributeRanksSql = u"SELECT rank FROM {0}.attributesRanks WHERE itemId=?";
const char16_t* const kChildrenRanksSql = u"SELECT rank FROM {0}.childrenRanks WHERE itemId=?";
const char16_t* const kBlobInfosSql = u"SELECT tag, rank FROM {0}.blobs WHERE itemId=?";
// `itemId` alone does not name an item here: ids belong to the database holding the item's row, so
// that database's rank is matched as `itemRank`, while `rank` is that of the attributes.
const char16_t* const kAttributesSql =
    u"SELECT name, valueType, value FROM {0}.attributes WHERE itemId=? AND itemRank=? AND rank=?";
const char16_t* const kBlobSql =
    u"SELECT rank, position, size FROM {0}.blobs WHERE itemId=? AND tag=?";
// A child's link row lies beside the child, not beside its parent, so the parent is named by its
// id and the rank of its own database. The backup time is bound twice, 0 matching any.
const char16_t* const kChildSql =
    u"SELECT children.itemId, items.rank, items.type, items.backupTime, items.name FROM "
    u"{0}.children INNER JOIN {0}.items ON children.itemId=items.itemId WHERE children.parentId=? "
    u"AND children.parentRank=? AND items.name=? AND (0=? OR items.backupTime=?)";
// One statement per parent rather than one more per child: each child's row, its child ranks and
// whether it refers to anything, all of which lie in this database. The items row is joined left,
// so that a child row without one is still seen and refused.
const char16_t* const kChildrenSql =
    u"SELECT children.itemId, items.itemId IS NULL, items.rank, items.type, items.backupTime, "
    u"items.name, (SELECT group_concat(rank) FROM {0}.childrenRanks WHERE "
    u"childrenRanks.itemId=children.itemId), EXISTS (SELECT 1 FROM {0}.childrenRefs WHERE "
    u"childrenRefs.itemId=children.itemId) FROM {0}.children LEFT JOIN {0}.items ON "
    u"items.itemId=children.itemId WHERE children.parentId=? AND children.parentRank=?";

// Left standing on its row for the object's life (see `pinned_`).
const char16_t* const kPinSql = u"SELECT 1 FROM {0}.sqlite_master";
// SQLite's fixed schema name for the database a connection was opened on; attached ones have names
// of their own.
const std::u16string kWriterSchema = u"main";

// SQLite integers are signed, so the bits are kept and the sign reinterpreted: 0xFFFFFFFF is bound
// as -1, and casting a stored -1 back gives 0xFFFFFFFF again.
std::int32_t ToSqlInt32(std::uint32_t value) { return static_cast<std::int32_t>(value); }
std::int64_t ToSqlInt64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A reference row (full path, backup time) as the uid the link resolver looks up.
ItemUid ReadReferenceTarget(Data::QueryResult& result) {
  // The row has no type column, so the type is 0, and the uid's name field carries the full path.
  return ItemUid{result.GetString(0), 0, result.GetInt64(1)};
}

// Column 1 chooses how column 2 is read; a value type not listed here is read as text.
PropertyValueType ReadAttributeValue(Data::QueryResult& result) {
  switch (result.GetInt32(1)) {
    case 1:
    case kNumberValueType:
      return static_cast<std::uint64_t>(result.GetInt64(2));
    case kFlagValueType:
      return result.GetBool(2);
    case kBytesValueType:
      return result.GetBlob(2);
    default:
      return result.GetString(2);
  }
}

// Columns 6 and 7 of a children listing: the ranks as SQLite's group_concat writes them ("1,3";
// NULL for none) and the reference flag. Empty when a rank is not a plain integer (a damaged
// file), so that the child's reader asks for the list itself and meets the same value.
std::optional<ChildItemLists> ReadChildLists(Data::QueryResult& result) {
  ChildItemLists lists;
  lists.has_references = result.GetBool(7);
  // NULL is a known empty list, not a missing one: the child's reader then need not ask the
  // database for its child ranks.
  if (result.IsNull(6)) return lists;
  const std::string text = result.GetUtf8String(6);
  const char* at = text.data();
  const char* const end = at + text.size();
  // For "1,3" the first pass reads 1 and stops at the comma, the second reads 3 and ends at the
  // end of the text, giving {1, 3}. "1.5" stops at the point and "1," finds no digit after the
  // comma; both give up the whole result, the reference flag included.
  while (true) {
    // Parsed at the full width of an SQLite integer, so that a value beyond 32 bits is cut down
    // instead of being refused: 4294967298 becomes 2.
    std::int64_t rank = 0;
    const auto [next, error] = std::from_chars(at, end, rank);
    if (error != std::errc()) return std::nullopt;
    // As GetInt32 reads a wider stored number: its low 32 bits.
    lists.children_ranks.push_back(static_cast<std::uint32_t>(rank));
    if (next == end) return lists;
    if (*next != ',') return std::nullopt;
    at = next + 1;
  }
}

[[noreturn]] void ThrowItemNotInDatabase(std::uint64_t item_id) {
  const std::u16string text = FormatWithArgument(GetMessageText(kMsgItemNotInDatabase),
                                                 ConvertFromUtf8(std::to_string(item_id)));
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kItemNotInDatabaseErrorCode,
                             text.c_str());
}

class PrecompiledQueryItemReadingDatabase final : public ItemReadingDatabase {
 public:
  // The initialisers call `Prepare`, which reads `database_`; that member must therefore stay
  // declared before the commands.
  explicit PrecompiledQueryItemReadingDatabase(std::shared_ptr<Data::Database> database)
      : database_(std::move(database)),
        item_(Prepare(kItemSql)),
        references_(Prepare(kReferencesSql)),
        reference_(Prepare(kReferenceSql)),
        attribute_ranks_(Prepare(kAttributeRanksSql)),
        children_ranks_(Prepare(kChildrenRanksSql)),
        blob_infos_(Prepare(kBlobInfosSql)),
        attributes_(Prepare(kAttributesSql)),
        blob_(Prepare(kBlobSql)),
        child_(Prepare(kChildSql)),
        children_(Prepare(kChildrenSql)) {
    // An open statement keeps the connection's read transactions between calls, so that no call
    // begins one of its own: a beginning asks the place for the file's change counter and for a
    // journal beside it, several system calls that cost more than the call's own statement. The
    // writer database is left alone: in a modifying session its connection is the writer's.
    if (database_->GetName() != kWriterSchema) {
      pin_ = Prepare(kPinSql);
      // The result must not be advanced or reset: finishing the statement would end the read
      // transaction it keeps open. While it stands, the connection also keeps its shared lock on
      // the file, which in rollback-journal mode stops other connections from committing to it.
      pinned_ = pin_->ExecuteQuery();
    }
  }

  // A missing row throws before either output is touched.
  void ReadItemUidAndRank(std::uint64_t item_id, ItemUid& uid, std::uint32_t& rank) override {
    const std::lock_guard<Mutex> guard(lock_);
    // Resetting at the start, as every query here does, also clears what a call that threw halfway
    // left behind. The result is declared after the guard, so it is destroyed while the lock is
    // still held.
    item_->ResetAll();
    item_->BindInt64(1, ToSqlInt64(item_id));
    const auto result = item_->ExecuteQuery();
    if (!result->IsValid()) ThrowItemNotInDatabase(item_id);
    rank = static_cast<std::uint32_t>(result->GetInt32(0));
    uid = ReadItemUidColumns(*result, 1);
  }

  // Null means that the item has no such reference. `child` only selects the row, whereas
  // `backup_time`, the referring item's own, goes to the resolver. If several rows match, the
  // first one returned is taken.
  ItemReaderPtr FindReferencedChild(std::uint64_t item_id, std::int64_t backup_time,
                                    const ItemUid& child,
                                    const std::shared_ptr<LinkResolver>& resolver,
                                    const ReferenceCheck& check) override {
    ItemUid target;
    {
      // The inner scope releases this lock before the check and the resolver run, so a lookup that
      // goes on to other items does not keep this database's statements blocked.
      const std::lock_guard<Mutex> guard(lock_);
      reference_->ResetAll();
      reference_->BindInt64(1, ToSqlInt64(item_id));
      reference_->BindString(2, child.name);
      reference_->BindInt64(3, child.backup_time);
      reference_->BindInt64(4, child.backup_time);
      const auto result = reference_->ExecuteQuery();
      if (!result->IsValid()) return nullptr;
      target = ReadReferenceTarget(*result);
    }
    // Checked before resolving, because the check throws for a target that leads back to the
    // referrer. An empty function means no check.
    if (check) check(target);
    return resolver->Resolve(target, backup_time);
  }

  // Targets are read at once but resolved one by one as the enumerator reaches them, so a
  // reference that is refused or cannot be resolved raises its error there and not in this call.
  std::unique_ptr<ItemReaderEnumerator> GetReferencedChildren(
      std::uint64_t item_id, std::int64_t backup_time,
      const std::shared_ptr<LinkResolver>& resolver, ReferenceCheck check) const override {
    std::vector<ItemUid> targets;
    {
      const std::lock_guard<Mutex> guard(lock_);
      references_->ResetAll();
      references_->BindInt64(1, ToSqlInt64(item_id));
      for (auto result = references_->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
        targets.push_back(ReadReferenceTarget(*result));
      }
    }
    // Most items refer to nothing: their empty enumerator needs neither the targets nor the
    // resolver.
    if (targets.empty()) {
      return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemReaderPtr>>>(
          std::vector<ItemReaderPtr>());
    }
    // The lambda owns its share of the resolver and the check itself and does not capture `this`,
    // so the enumerator may outlive both the call and this object.
    auto resolve = [resolver, backup_time, check = std::move(check)](const ItemUid& target) {
      if (check) check(target);
      return resolver->Resolve(target, backup_time);
    };
    using Targets = Detail::DataEnumeratorOverStlContainer<std::vector<ItemUid>>;
    return std::make_unique<
        Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, ItemUid, decltype(resolve)>>(
        Detail::EnumeratorHolder<ItemUid>::Owned(std::make_unique<Targets>(std::move(targets))),
        std::move(resolve));
  }

  std::vector<std::uint32_t> ReadAttributeRanks(std::uint64_t item_id) const override {
    return ReadRankList(*attribute_ranks_, item_id);
  }

  std::vector<std::uint32_t> ReadChildrenRanks(std::uint64_t item_id) const override {
    return ReadRankList(*children_ranks_, item_id);
  }

  // An item without blobs gives an empty list; only asking for one particular tag in
  // `ReadItemBlobInfo` makes a missing row an error.
  std::vector<BlockInfo> ReadBlobInfos(std::uint64_t item_id) override {
    const std::lock_guard<Mutex> guard(lock_);
    blob_infos_->ResetAll();
    blob_infos_->BindInt64(1, ToSqlInt64(item_id));
    std::vector<BlockInfo> infos;
    for (auto result = blob_infos_->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      infos.push_back(BlockInfo{static_cast<std::uint8_t>(result->GetInt32(0)),
                                static_cast<std::uint32_t>(result->GetInt32(1))});
    }
    return infos;
  }

  PropertyMapHolder ReadAttributes(std::uint64_t item_id, std::uint32_t item_rank,
                                   std::uint32_t attribute_rank,
                                   const Core::Optional<std::uint32_t>& archive_version,
                                   const PropertyNameEncoder& encoder) override {
    const std::lock_guard<Mutex> guard(lock_);
    attributes_->ResetAll();
    attributes_->BindInt64(1, ToSqlInt64(item_id));
    attributes_->BindInt32(2, ToSqlInt32(item_rank));
    attributes_->BindInt32(3, ToSqlInt32(attribute_rank));
    auto result = attributes_->ExecuteQuery();
    // No rows at all is an error rather than an empty map, so a returned map holds at least one
    // property.
    if (!result->IsValid()) {
      ThrowItemPropertiesNotFound(TARVO_ERROR_SITE(kSiteConstant), attribute_rank);
    }
    auto properties = std::make_shared<PropertyMap>();
    // An absent version counts as an old one. Version 2 still reads column 0 as text, while
    // version 3 reads it as an id that the encoder turns into a name.
    const bool text_names =
        !archive_version.HasValue() || archive_version.Get() <= kLastTextNamesVersion;
    for (; result->IsValid(); result->MoveNext()) {
      std::string name =
          text_names ? result->GetUtf8String(0)
                     : encoder.GetPropertyName(static_cast<std::uint16_t>(result->GetInt32(0)));
      // `try_emplace` keeps the first value if a name comes up twice; later rows with that name
      // are ignored.
      properties->try_emplace(std::move(name), ReadAttributeValue(*result));
    }
    return properties;
  }

  BlobLocation ReadItemBlobInfo(std::uint64_t item_id, std::uint8_t tag) override {
    const std::lock_guard<Mutex> guard(lock_);
    blob_->ResetAll();
    blob_->BindInt64(1, ToSqlInt64(item_id));
    blob_->BindInt32(2, tag);
    const auto result = blob_->ExecuteQuery();
    if (!result->IsValid()) ThrowItemBlobNotFound(TARVO_ERROR_SITE(kSiteConstant), tag);
    return BlobLocation{static_cast<std::uint32_t>(result->GetInt32(0)),
                        static_cast<std::uint64_t>(result->GetInt64(1)),
                        static_cast<std::uint64_t>(result->GetInt64(2))};
  }

  // Runs on the database of the child's rank, while `parent_rank` is the rank of the database
  // holding the parent, 0 for a session item. The record carries no lists, so the child's reader
  // asks for its child ranks and references itself.
  std::optional<ChildItemRecord> FindChildItem(std::uint64_t parent_id, std::uint32_t parent_rank,
                                               const ItemUid& uid) override {
    const std::lock_guard<Mutex> guard(lock_);
    child_->ResetAll();
    child_->BindInt64(1, ToSqlInt64(parent_id));
    child_->BindInt32(2, ToSqlInt32(parent_rank));
    child_->BindString(3, uid.name);
    child_->BindInt64(4, uid.backup_time);
    child_->BindInt64(5, uid.backup_time);
    const auto result = child_->ExecuteQuery();
    if (!result->IsValid()) return std::nullopt;
    return ChildItemRecord{static_cast<std::uint64_t>(result->GetInt64(0)),
                           static_cast<std::uint32_t>(result->GetInt32(1)),
                           ReadItemUidColumns(*result, 2), std::nullopt};
  }

  std::vector<ChildItemRecord> ReadChildItems(std::uint64_t parent_id,
                                              std::uint32_t parent_rank) override {
    const std::lock_guard<Mutex> guard(lock_);
    children_->ResetAll();
    children_->BindInt64(1, ToSqlInt64(parent_id));
    children_->BindInt32(2, ToSqlInt32(parent_rank));
    std::vector<ChildItemRecord> records;
    for (auto result = children_->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      const auto item_id = static_cast<std::uint64_t>(result->GetInt64(0));
      // Column 1 is the IS NULL test on the joined row. One child without an items row fails the
      // whole listing, and the records gathered so far are dropped.
      if (result->GetBool(1)) ThrowItemNotInDatabase(item_id);
      // The columns follow the select list of the children statement: 2 is the rank, 3 to 5 the
      // uid, 6 and 7 the lists. Changing that list means changing these indexes and those in
      // `ReadChildLists`.
      records.push_back(ChildItemRecord{item_id, static_cast<std::uint32_t>(result->GetInt32(2)),
                                        ReadItemUidColumns(*result, 3), ReadChildLists(*result)});
    }
    return records;
  }

 private:
  // The schema name is formatted into the text because SQLite parameters stand only for values,
  // not for identifiers.
  std::unique_ptr<Data::Command> Prepare(const char16_t* text) {
    return database_->GetConnection()->CreateCommand(
        FormatWithArgument(text, database_->GetName()));
  }

  // Takes the lock itself, so its callers pass just the command. The ranks keep the order in which
  // SQLite returns them, since neither statement sorts, and repeated ranks stay in the list.
  std::vector<std::uint32_t> ReadRankList(Data::Command& command, std::uint64_t item_id) const {
    const std::lock_guard<Mutex> guard(lock_);
    command.ResetAll();
    command.BindInt64(1, ToSqlInt64(item_id));
    std::vector<std::uint32_t> ranks;
    for (auto result = command.ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      ranks.push_back(static_cast<std::uint32_t>(result->GetInt32(0)));
    }
    return ranks;
  }

  // Declared first and so destroyed last: the commands are gone before this share of the database
  // is released.
  const std::shared_ptr<Data::Database> database_;
  const std::unique_ptr<Data::Command> item_;
  const std::unique_ptr<Data::Command> references_;
  const std::unique_ptr<Data::Command> reference_;
  const std::unique_ptr<Data::Command> attribute_ranks_;
  const std::unique_ptr<Data::Command> children_ranks_;
  const std::unique_ptr<Data::Command> blob_infos_;
  const std::unique_ptr<Data::Command> attributes_;
  const std::unique_ptr<Data::Command> blob_;
  const std::unique_ptr<Data::Command> child_;
  const std::unique_ptr<Data::Command> children_;
  std::unique_ptr<Data::Command> pin_;
  std::unique_ptr<Data::QueryResult> pinned_;  // never read; released before `pin_`
  mutable Mutex lock_;  // recursive; guards every command from its reset to its result's end
};

// Opens the rank's database through the provider and prepares its statements; the caching factory
// below calls it for a rank it does not hold yet.
struct ReadingDatabaseFactory {
  std::shared_ptr<RankedDatabaseProvider> provider;
  std::shared_ptr<ItemReadingDatabase> operator()(std::uint32_t rank) const {
    return CreatePrecompiledQueryItemReadingDatabase(provider->GetRankDatabase(rank));
  }
};

}  // namespace

// Expects type, backup time and name side by side from `first` on, an order every select list
// passed here must keep. With `first` 1, as for a single item, they are columns 1, 2 and 3. A type
// stored as -2147483648 comes back as 0x80000000.
ItemUid ReadItemUidColumns(Data::QueryResult& result, std::int32_t first) {
  // The low 32 bits: older storages hold types from 0x80000000 on as negative numbers.
  return ItemUid{result.GetString(first + 2), static_cast<std::uint32_t>(result.GetInt64(first)),
                 result.GetInt64(first + 1)};
}

std::unique_ptr<ItemReadingDatabase> CreatePrecompiledQueryItemReadingDatabase(
    std::shared_ptr<Data::Database> database) {
  return std::make_unique<PrecompiledQueryItemReadingDatabase>(std::move(database));
}

// The registry adds the mutex around the caching factory, so that readers on several threads can
// ask for ranks through one provider and share one object, with one set of statements, per rank.
std::unique_ptr<ItemReadingDatabases> CreateItemReadingDatabaseProvider(
    std::shared_ptr<RankedDatabaseProvider> provider) {
  using Factory = Detail::CachingFactory<std::uint32_t, std::shared_ptr<ItemReadingDatabase>,
                                         ReadingDatabaseFactory>;
  return std::make_unique<
      Detail::ThreadSafeValueRegistry<std::uint32_t, std::shared_ptr<ItemReadingDatabase>, Mutex>>(
      PointerVariant<ItemReadingDatabases>::Owned(
          std::make_unique<Factory>(ReadingDatabaseFactory{std::move(provider)})));
}

}  // namespace AppBackup
