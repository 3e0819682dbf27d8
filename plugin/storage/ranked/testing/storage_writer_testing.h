// Test support of the storage writer: the writer of a place assembled the way the storage's opener
// makes it for a modifying session (no encryption), and a coordinator answering a fixed chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/session/archive_place.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/storage/common/item_storage_coordinator.h"
#include "plugin/storage/common/storage_object_names.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/chain_registries.h"
#include "plugin/storage/ranked/ranked_database_provider.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/storage_version.h"
#include "plugin/storage/ranked/storage_writer.h"
#include "plugin/storage/ranked/transaction_scope.h"

namespace ranked_testing {

// Builds a storage writer over an archive place without a session, and supplies a coordinator that
// reports one given chain number. The stored layout version decides which metadata database is
// opened and where the last bunch ids come from. That database is opened through a renaming
// mirroring engine, gets its tables, and is then shared by the bunch provider and the writer. The
// result carries the writer together with the ids, name and provider it was built from, so that a
// test can inspect them.
class FixedChainCoordinator final : public AppBackup::ItemStorageCoordinator {
 public:
  explicit FixedChainCoordinator(std::uint64_t chain) : chain_(chain) {}
  std::uint64_t GetChainNumber() const override { return chain_; }
  // False even for the number that GetChainNumber returns.
  bool ContainsChain(std::uint64_t) const override { return false; }

 private:
  const std::uint64_t chain_;
};

struct AssembledWriter {
  std::shared_ptr<AppBackup::ItemStorageWriter> writer;
  std::u16string writer_database_name;  // as opened from the meta mirror
  Core::Optional<std::uint64_t> last_intact;
  Core::Optional<std::uint64_t> last;
  // The same object the writer holds, not a second provider.
  std::shared_ptr<AppBackup::ReadWriteBunchProvider> bunch_provider;
};

// Layout 1 opens the database the meta property names and takes the highest recorded bunch as
// both last ids; layout 2 validates the chain list and opens the last intact bunch's database.
inline AssembledWriter AssembleStorageWriter(const std::shared_ptr<AppBackup::ArchivePlace>& place,
                                             std::uint32_t mode) {
  AssembledWriter assembled;
  const bool layout1 = AppBackup::SqliteRankedStorageVersion(place).GetStoredVersion() == 1;
  if (layout1) {
    assembled.writer_database_name = place->FindStorageProperty(u"SqliteRanked.meta").Get();
  } else {
    // Fills both ids, so it has to run before the bunch number is chosen from them.
    AppBackup::ValidateStorageChains(AppBackup::SqliteRankedLastBunchFinder(), place,
                                     assembled.last_intact, assembled.last);
    // An intact bunch wins, even below the last one: intact 5 and last 7 give 5. With no intact
    // bunch the number after the last is used, so last 7 gives 8, and a place with neither starts
    // at 1.
    const std::uint64_t bunch = assembled.last_intact.HasValue() ? assembled.last_intact.Get()
                                : assembled.last.HasValue()      ? assembled.last.Get() + 1
                                                                 : 1;
    assembled.writer_database_name =
        AppBackup::GetBunchName(bunch, AppBackup::GetMetaDatabaseName());
  }
  std::shared_ptr<AppBackup::RenamingMirroringEngine> meta_engine =
      AppBackup::CreateRenamingFileMirroringEngineDelegate(
          AppBackup::CreateDatabaseMirroringEngine(place));
  std::shared_ptr<Data::Database> database = Data::OpenSqliteDatabaseForWriting(
      assembled.writer_database_name, AppBackup::CreateVfsOverMirroringEngine(meta_engine));
  {
    // Both tables are created under one transaction, and the block ends it before the item tables
    // are created.
    AppBackup::TransactionScope transaction(database->GetConnection());
    AppBackup::CreateBunchesTable(*database);
    std::u16string blob_ranks = AppBackup::RankedSchema::BlobRanksTableSql;
    // The statement is a template: its three-character {0} gives way to the schema name of the
    // opened database.
    blob_ranks.replace(blob_ranks.find(u"{0}"), 3, database->GetName());
    Data::ExecuteSqlNonQuery(database->GetConnection(), blob_ranks);
    transaction.Commit();
  }
  AppBackup::RankedSchema::CreateItemTables(*database);
  // Layout 1 skipped the chain validation, so its ids are read here, once the bunches table is
  // sure to exist.
  if (layout1) {
    assembled.last_intact = AppBackup::ReadMaxBunchId(*database);
    assembled.last = assembled.last_intact;
  }
  // Rank databases get a mirroring engine of their own, apart from the renaming one of the
  // metadata database; the writer is handed both.
  std::shared_ptr<AppBackup::FileMirroringEngine> rank_engine =
      AppBackup::CreateDatabaseMirroringEngine(place);
  // Reads go straight to the place, while writes go through the rank mirrors.
  assembled.bunch_provider = std::make_shared<AppBackup::ReadWriteBunchProvider>(
      place, AppBackup::CreateVfsOverPlace(place), database, 3,
      AppBackup::CreateVfsOverMirroringEngine(rank_engine));
  assembled.writer = AppBackup::CreateSqliteRankedStorageWriter(
      place, mode, database, assembled.last_intact, assembled.last, assembled.bunch_provider,
      meta_engine, rank_engine);
  return assembled;
}

}  // namespace ranked_testing
