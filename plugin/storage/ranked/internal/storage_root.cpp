/*
 * Lists and finds the session items of a ranked storage straight from the writer database. Both
 * queries join items to bunches by backup time, so an item covered by two bunches comes back as
 * two rows. Each row passes through `ReadSessionItem`, which drops rows of bunches that are not
 * actual, fetches the bunch's databases through the cache and builds a wrapped hierarchical
 * reader. The cache, the link resolver and the rank mapping are shared by the readers one root
 * makes.
 */
#include "plugin/storage/ranked/internal/storage_root.h"

#include <map>
#include <utility>
#include <vector>

#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/items/session_item_wrappers.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/internal/hierarchical_item_reader.h"
#include "plugin/storage/ranked/internal/item_reading_database.h"
#include "plugin/storage/ranked/item_header.h"

namespace AppBackup {
namespace {

// "{0}" is the writer database's schema.
const char16_t* const kSessionItemsSql =
    u"SELECT bunches.bunchId, items.itemId, items.rank, items.type, items.backupTime, items.name "
    u"FROM {0}.items INNER JOIN {0}.bunches ON items.backupTime BETWEEN bunches.firstTime AND "
    u"bunches.lastTime";
// Parameters 2 and 3 both take the wanted backup time. With 0 the test `0=?` holds for every row
// and the time is ignored; with 500 it fails, and only rows whose backupTime is 500 remain.
const char16_t* const kSessionItemSql =
    u"SELECT bunches.bunchId, items.itemId, items.rank, items.type, items.backupTime, items.name "
    u"FROM {0}.items INNER JOIN {0}.bunches ON items.backupTime BETWEEN bunches.firstTime AND "
    u"bunches.lastTime WHERE items.name=? AND (0=? OR items.backupTime=?)";

// The reading objects of one bunch.
struct DatabaseProviderOverBunch {
  std::shared_ptr<ItemReadingDatabases> item_databases;
  // Kept beside the objects made from it because `CachingBunchResolver` compares this pointer to
  // tell whether an entry is still current.
  std::shared_ptr<RankedDatabaseProvider> database_provider;
  std::shared_ptr<PositionalReader> blob_reader;
};

using BunchDatabases = ValueRegistry<std::uint64_t, DatabaseProviderOverBunch>;

// Keeps a bunch's reading databases while the provider hands out the same objects for it.
class CachingBunchResolver final : public BunchDatabases {
 public:
  explicit CachingBunchResolver(std::shared_ptr<ReadonlyBunchProvider> provider)
      : provider_(std::move(provider)) {}

  // The provider is asked on every call, even for a cached bunch, since only its answer shows
  // whether the entry is stale. The result is a copy, so its shared pointers stay valid for the
  // caller after the entry is replaced.
  DatabaseProviderOverBunch GetValue(const std::uint64_t& bunch_id) override {
    ReadonlyBunch bunch = provider_->GetBunch(bunch_id);
    const auto found = bunches_.find(bunch_id);
    // Comparing addresses is enough: the entry owns its provider, so a new object cannot appear at
    // the same address while the entry exists.
    if (found != bunches_.end() && found->second.database_provider == bunch.database_provider) {
      return found->second;
    }
    // Braced initialisers run from left to right, so the first one copies the pointer before the
    // second moves it away.
    DatabaseProviderOverBunch value{CreateItemReadingDatabaseProvider(bunch.database_provider),
                                    std::move(bunch.database_provider),
                                    std::move(bunch.blob_reader)};
    // Assigning matters for a stale entry: a plain insert would keep the old databases.
    return bunches_.insert_or_assign(bunch_id, std::move(value)).first->second;
  }

 private:
  const std::shared_ptr<ReadonlyBunchProvider> provider_;
  std::map<std::uint64_t, DatabaseProviderOverBunch> bunches_;
};

class SqliteRankedStorageRoot final : public ItemReaderDelegate {
 public:
  SqliteRankedStorageRoot(std::shared_ptr<const ItemStorageReader> storage,
                          std::shared_ptr<Data::Database> writer_database,
                          std::shared_ptr<ReadonlyBunchProvider> bunch_provider,
                          std::shared_ptr<ExistenceRegistry> actual_chains,
                          std::shared_ptr<LinkResolver> resolver,
                          const Core::Optional<std::uint32_t>& archive_version)
      : ItemReaderDelegate(ItemReaderPtr(CreateNullItemReader())),
        storage_(std::move(storage)),
        writer_database_(std::move(writer_database)),
        bunches_(PointerVariant<BunchDatabases>::Owned(
            std::make_unique<CachingBunchResolver>(std::move(bunch_provider)))),
        actual_chains_(std::move(actual_chains)),
        resolver_(std::move(resolver)),
        rank_mapping_(std::make_shared<SessionItemRankMapping>()),
        archive_version_(archive_version) {}

  // The first actual row; a backup time of 0 matches any.
  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    auto command = Prepare(kSessionItemSql);
    command->BindString(1, uid.name);
    command->BindInt64(2, uid.backup_time);
    command->BindInt64(3, uid.backup_time);
    // The loop goes on past rows of bunches that are not actual, as a later row may show the same
    // item through an actual one.
    for (auto result = command->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      if (ItemReaderPtr reader = ReadSessionItem(*result)) return reader;
    }
    return nullptr;
  }

  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    auto command = Prepare(kSessionItemsSql);
    std::vector<ItemReaderPtr> children;
    // All rows are read before returning, so the enumerator runs over a finished vector and keeps
    // no query open.
    for (auto result = command->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
      if (ItemReaderPtr reader = ReadSessionItem(*result)) children.push_back(std::move(reader));
    }
    return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemReaderPtr>>>(
        std::move(children));
  }

 private:
  // SQLite cannot bind a schema name as a parameter, so it is formatted into the text.
  std::unique_ptr<Data::Command> Prepare(const char16_t* text) const {
    const std::u16string schema = writer_database_->GetName();
    return writer_database_->GetConnection()->CreateCommand(
        FormatWithTwoArguments(text, schema, schema));
  }

  // The row's session item, null when its bunch is not actual.
  ItemReaderPtr ReadSessionItem(Data::QueryResult& row) const {
    const auto bunch_id = static_cast<std::uint64_t>(row.GetInt64(0));
    // Checked before the cache is touched, so a bunch that is not shown never has its databases
    // requested.
    if (!actual_chains_->GetValue(bunch_id)) return nullptr;
    const ItemKey key{static_cast<std::uint64_t>(row.GetInt64(1)), 0};
    const auto rank = static_cast<std::uint32_t>(row.GetInt32(2));
    // Columns 3 to 5 are type, backup time and name; both statements must keep this column order.
    const ItemUid uid = ReadItemUidColumns(row, 3);
    const DatabaseProviderOverBunch bunch = bunches_.GetValue(bunch_id);
    ItemReaderPtr reader =
        CreateSqliteHierarchicalItemReader(key, rank, uid, rank_mapping_, bunch.item_databases,
                                           bunch.blob_reader, resolver_, archive_version_);
    return std::make_shared<SessionItemReaderCommonWrapper>(std::move(reader), bunch_id, *storage_);
  }

  const std::shared_ptr<const ItemStorageReader> storage_;
  const std::shared_ptr<Data::Database> writer_database_;
  // Mutable because the const queries fill it.
  mutable Detail::ThreadSafeValueRegistry<std::uint64_t, DatabaseProviderOverBunch, Mutex> bunches_;
  const std::shared_ptr<ExistenceRegistry> actual_chains_;
  const std::shared_ptr<LinkResolver> resolver_;
  const std::shared_ptr<RankMapping> rank_mapping_;
  const Core::Optional<std::uint32_t> archive_version_;
};

}  // namespace

std::unique_ptr<ItemReader> CreateSqliteRankedStorageRoot(
    std::shared_ptr<const ItemStorageReader> storage,
    std::shared_ptr<Data::Database> writer_database,
    std::shared_ptr<ReadonlyBunchProvider> bunch_provider,
    std::shared_ptr<ExistenceRegistry> actual_chains, std::shared_ptr<LinkResolver> resolver,
    const Core::Optional<std::uint32_t>& archive_version) {
  return std::make_unique<SqliteRankedStorageRoot>(
      std::move(storage), std::move(writer_database), std::move(bunch_provider),
      std::move(actual_chains), std::move(resolver), archive_version);
}

}  // namespace AppBackup
