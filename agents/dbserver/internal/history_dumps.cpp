/*
 * Sorts the system-versioned tables of one database into those kept by time and those kept by
 * transaction, and works out from both servers' versions whether a dump can take history along.
 * Read fills the two sets and the flag once; Carries and CarriesWhole then answer from them
 * without asking a server. A database without versioned tables leaves the object as constructed,
 * and both answers are then no, without a warning.
 */
#include "agents/dbserver/internal/history_dumps.h"

#include <set>
#include <string>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
#include "agents/core/db/shared_tables.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

// The first column of every row of `sql`.
Result<std::set<std::string>> Names(core::SqlPool& pool, const std::string& sql,
                                    const std::string& database) {
  auto rows = pool.Query(nullptr, sql, {database});
  if (!rows) return base::Wrap(rows.error(), "listing the versioned tables of " + database);
  // Closes the rows on the way out of a failed Scan too.
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::set<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out.insert(row[0]);
  }
  return out;
}

}  // namespace

Result<HistoryDumps> HistoryDumps::Read(restoreenv::RestoreConfigBase& config, core::SqlPool& pool,
                                        const std::string& database) {
  HistoryDumps out;
  auto versioned = Names(pool,
                         "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? "
                         "AND TABLE_TYPE='SYSTEM VERSIONED'",
                         database);
  if (!versioned) return versioned.error();
  if (versioned->empty()) return out;
  // A transaction-precise period's start column is a whole number (a transaction's), a timed
  // one's a timestamp; implicit (hidden) period columns are always timed. Only asked of a server
  // with versioned tables: an old MySQL has no GENERATION_EXPRESSION.
  auto precise = Names(pool,
                       "SELECT TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? "
                       "AND GENERATION_EXPRESSION='ROW START' AND DATA_TYPE='bigint'",
                       database);
  if (!precise) return precise.error();
  for (const std::string& t : *versioned) {
    (precise->contains(t) ? out.transaction_precise_ : out.timed_).insert(t);
  }
  // Turned on only once versioned tables were found; the loop can then only clear it, so a backup
  // that qualifies and a host that does not give false.
  out.both_carry_ = true;
  for (core::DB* db : {config.BackupDb, config.HostDb}) {
    if (db == nullptr) return base::NewError("no database handle");
    auto carries = core::SupportedMariaVersion(*db, core::HistoryDumpVersions());
    if (!carries) return carries.error();
    out.both_carry_ = out.both_carry_ && *carries;
  }
  return out;
}

bool HistoryDumps::Carries(const std::string& table) const {
  if (transaction_precise_.contains(table)) {
    base::LogWarn(
        "table {} comes back by dump with its current rows alone: its history is "
        "transaction-precise, which no dump carries",
        table);
    return false;
  }
  // A table that is not versioned leaves here without a warning, having no history to lose.
  if (!timed_.contains(table)) return false;
  if (!both_carry_) {
    base::LogWarn(
        "table {} comes back by dump with its current rows alone: the dump of its "
        "history needs MariaDB 10.11 or later on both servers",
        table);
  }
  return both_carry_;
}

// One timed table is enough for a yes: with `a` timed and `b` transaction-precise the answer is
// true and nothing is warned of here. Otherwise Carries is called for its warnings alone: it is
// false for each table, since either a server falls short or no table is timed.
bool HistoryDumps::CarriesWhole() const {
  if (both_carry_ && !timed_.empty()) return true;
  for (const std::set<std::string>* tables : {&timed_, &transaction_precise_}) {
    for (const std::string& t : *tables) (void)Carries(t);
  }
  return false;
}

}  // namespace agent::dbserver::internal
