/*
 * Keeps the tables that describe bunches and removes a bunch with what belongs to it. Statements
 * are written with {0} for the database's name, which is filled in as text, while ids and times
 * are bound as parameters. Deletion is layered: `DeleteBunches` removes the files and then calls
 * `DeleteBunchRows`, which starts with `DeleteBunchItems`. That order matters, since the later
 * steps remove the rows from which the earlier ones learn what to delete.
 */
#include "plugin/storage/ranked/bunch_table.h"

#include "plugin/foundation/text/message_format.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/archive_place.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace AppBackup {
namespace {

std::unique_ptr<Data::Command> BunchCommand(Data::Database& database, const char16_t* sql) {
  return database.GetConnection()->CreateCommand(FormatWithArgument(sql, database.GetName()));
}

// SQLite integers are signed 64-bit, so ids are cast on the way in and cast back to unsigned when
// read.
std::int64_t AsSqlId(std::uint64_t id) { return static_cast<std::int64_t>(id); }

void ExecuteForBunch(Data::Database& database, const char16_t* sql, std::uint64_t bunch_id) {
  const auto command = BunchCommand(database, sql);
  command->BindInt64(1, AsSqlId(bunch_id));
  command->ExecuteNonQuery();
}

}  // namespace

void CreateBunchesTable(Data::Database& database) {
  const auto connection = database.GetConnection();
  Data::ExecuteSqlNonQuery(connection,
                           FormatWithArgument(RankedSchema::BunchesTableSql, database.GetName()));
  Data::ExecuteSqlNonQuery(connection,
                           FormatWithArgument(RankedSchema::BunchesIndexSql, database.GetName()));
}

// For an id already recorded the insert is ignored, so its time range survives. NULL in both
// columns means that no time is known yet.
void InsertBunch(Data::Database& database, std::uint64_t bunch_id) {
  ExecuteForBunch(database, u"INSERT OR IGNORE INTO {0}.bunches VALUES (?,NULL,NULL)", bunch_id);
}

Core::Optional<std::uint64_t> ReadMaxBunchId(Data::Database& database) {
  const auto command = BunchCommand(database, u"SELECT max(bunchId) FROM {0}.bunches");
  const auto result = command->ExecuteQuery();
  // `max` over an empty table still yields one row, holding NULL, so the value has to be tested
  // and not the presence of a row.
  if (result->IsNull(0)) return {};
  return Core::Optional<std::uint64_t>(static_cast<std::uint64_t>(result->GetInt64(0)));
}

bool IsBunchRecorded(Data::Database& database, std::uint64_t bunch_id) {
  const auto command = BunchCommand(database, u"SELECT 1 FROM {0}.bunches WHERE bunchId=?1");
  command->BindInt64(1, AsSqlId(bunch_id));
  return command->ExecuteQuery()->IsValid();
}

std::unique_ptr<Data::QueryResult> SelectBunchIds(Data::Database& database) {
  return BunchCommand(database, u"SELECT bunchId FROM {0}.bunches")->ExecuteQuery();
}

std::set<std::uint32_t> ReadBlobRanks(Data::Database& database, std::uint64_t bunch_id) {
  const auto command = BunchCommand(database, u"SELECT rank FROM {0}.blobRanks WHERE bunchId=?");
  command->BindInt64(1, AsSqlId(bunch_id));
  std::set<std::uint32_t> ranks;
  for (auto result = command->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
    ranks.insert(static_cast<std::uint32_t>(result->GetInt32(0)));
  }
  return ranks;
}

bool DeleteEntryIfExists(ArchivePlace& place, const std::u16string& name) {
  if (!place.DoesExist(name)) return false;
  place.Delete(name);
  return true;
}

// Goes by the bunch's metadata file in the place, whereas `IsBunchRecorded` asks the table.
bool DoesBunchExist(ArchivePlace& place, std::uint64_t bunch_id) {
  return place.DoesExist(GetBunchName(bunch_id, GetMetaDatabaseName()));
}

void DeleteBunchItems(Data::Database& database, std::uint64_t bunch_id) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  {
    const auto times =
        BunchCommand(database, u"SELECT firstTime, lastTime FROM {0}.bunches WHERE bunchId=?");
    times->BindInt64(1, AsSqlId(bunch_id));
    const auto range = times->ExecuteQuery();
    // An unknown bunch or one with an incomplete range deletes no items; with a NULL bound there
    // is no telling which are its own.
    if (!range->IsValid() || range->IsNull(0) || range->IsNull(1)) return;
    first = range->GetInt64(0);
    last = range->GetInt64(1);
  }
  // The attributes go first because their subquery finds them through the item rows that the
  // second statement removes. `BETWEEN` includes both ends: a range of 100 to 200 takes items at
  // 100 and 200 but not at 99 or 201.
  for (const char16_t* sql :
       {u"DELETE FROM {0}.attributes WHERE itemId IN (SELECT itemId FROM {0}.items WHERE "
        u"backupTime BETWEEN ? AND ?)",
        u"DELETE FROM {0}.items WHERE backupTime BETWEEN ? AND ?"}) {
    const auto command = BunchCommand(database, sql);
    command->BindInt64(1, first);
    command->BindInt64(2, last);
    command->ExecuteNonQuery();
  }
}

void DeleteBunchRows(Data::Database& database, std::uint64_t bunch_id) {
  // Must come before the `bunches` row is deleted, as that row holds the time range.
  DeleteBunchItems(database, bunch_id);
  ExecuteForBunch(database, u"DELETE FROM {0}.blobRanks WHERE bunchId=?", bunch_id);
  ExecuteForBunch(database, u"DELETE FROM {0}.bunches WHERE bunchId=?", bunch_id);
}

void DeleteBunchesRows(Data::Database& database, const std::vector<std::uint64_t>& bunch_ids) {
  for (const std::uint64_t bunch_id : bunch_ids) DeleteBunchRows(database, bunch_id);
}

void DeleteBunches(ArchivePlace& place, Data::Database& database,
                   const std::vector<std::uint64_t>& bunch_ids) {
  for (const std::uint64_t bunch_id : bunch_ids) {
    // Read before the rows go, since `blobRanks` is what tells which blob files to look for.
    const std::set<std::uint32_t> blob_ranks = ReadBlobRanks(database, bunch_id);
    // The rank databases are not recorded by rank, so the whole range is tried, both ends
    // included, and missing files are skipped.
    for (std::uint32_t rank = kWriterDatabaseRank; rank <= kLastRankDatabase; ++rank) {
      DeleteEntryIfExists(place, GetBunchName(bunch_id, GetRankDatabaseName(rank)));
    }
    for (const std::uint32_t rank : blob_ranks) {
      DeleteEntryIfExists(place, GetBunchName(bunch_id, GetRankBlobName(rank)));
    }
    // Comes last, so if deleting a file throws, the bunch and its blob ranks are still recorded
    // and a repeated call can find the remaining files.
    DeleteBunchRows(database, bunch_id);
  }
}

}  // namespace AppBackup
