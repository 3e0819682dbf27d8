// The bunch directory in the writer database (`bunches`, `blobRanks`) and the removal of whole
// bunches: their place entries (rank meta files 0 to 3, recorded blob files) and their rows. Every
// statement runs on the given database, "{0}" being its schema name. No locks: callers serialise
// the database's connection. Errors of the place and of SQLite propagate; what was deleted before
// a failure stays deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/foundation/errors/optional.h"

namespace Data {
class Database;
class QueryResult;
}  // namespace Data

namespace AppBackup {

class ArchivePlace;

// `bunches` with its index.
void CreateBunchesTable(Data::Database& database);
// A known bunch stays as it is.
void InsertBunch(Data::Database& database, std::uint64_t bunch_id);
// Absent for an empty table.
Core::Optional<std::uint64_t> ReadMaxBunchId(Data::Database& database);
bool IsBunchRecorded(Data::Database& database, std::uint64_t bunch_id);
// Standing on the first row; column 0 is the id. No order.
std::unique_ptr<Data::QueryResult> SelectBunchIds(Data::Database& database);
std::set<std::uint32_t> ReadBlobRanks(Data::Database& database, std::uint64_t bunch_id);

// Whether the place held the entry (and deleted it).
bool DeleteEntryIfExists(ArchivePlace& place, const std::u16string& name);
// Whether the bunch's rank-0 meta file exists.
bool DoesBunchExist(ArchivePlace& place, std::uint64_t bunch_id);

// The items of the database whose backup time lies in the bunch's time range, and their
// attributes. A bunch without a complete range (a NULL time, or no row) deletes nothing: read as
// 0, a NULL would take the time-0 items of other bunches with it.
void DeleteBunchItems(Data::Database& database, std::uint64_t bunch_id);
// The bunch's items, then its blobRanks and bunches rows.
void DeleteBunchRows(Data::Database& database, std::uint64_t bunch_id);
void DeleteBunchesRows(Data::Database& database, const std::vector<std::uint64_t>& bunch_ids);
// Per bunch in list order: its place entries (the rank files 0 to 3 and the recorded blob files;
// missing ones are skipped), then its rows. No transaction of its own.
void DeleteBunches(ArchivePlace& place, Data::Database& database,
                   const std::vector<std::uint64_t>& bunch_ids);

}  // namespace AppBackup
