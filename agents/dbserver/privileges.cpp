/*
 * Reads database-level grants from a server's grant table and returns one privilege list per user.
 * The host and backup entry points differ only in the handle and error texts they pass to a shared
 * helper, which obtains the pool, runs the query and logs the result at debug level. Failures are
 * wrapped at each step, so the message shows which server and which stage failed.
 */
#include "agents/dbserver/privileges.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

// The literals' escaped blanks read back as plain blanks under the default SQL mode.
constexpr char kPrivilegeQuery[] =
    "SELECT DISTINCT User, CONCAT_WS(',', "
    "IF(Select_priv='Y','SELECT',NULL), "
    "IF(Insert_priv='Y','INSERT',NULL), "
    "IF(Update_priv='Y','UPDATE',NULL), "
    "IF(Delete_priv='Y','DELETE',NULL), "
    "IF(Create_priv='Y','CREATE',NULL), "
    "IF(Drop_priv='Y','DROP',NULL), "
    "IF(Grant_priv='Y','GRANT',NULL), "
    "IF(References_priv='Y','REFERENCES',NULL), "
    "IF(Index_priv='Y','INDEX',NULL), "
    "IF(Alter_priv='Y','ALTER',NULL), "
    "IF(Create_tmp_table_priv='Y','CREATE\\ TEMPORARY\\ TABLES',NULL), "
    "IF(Lock_tables_priv='Y','LOCK\\ TABLES',NULL), "
    "IF(Create_routine_priv='Y','CREATE\\ ROUTINE',NULL), "
    "IF(Alter_routine_priv='Y','ALTER\\ ROUTINE',NULL), "
    "IF(Execute_priv='Y','EXECUTE',NULL), "
    "IF(Event_priv='Y','EVENT',NULL), "
    "IF(Trigger_priv='Y','TRIGGER',NULL), "
    "IF(Show_view_priv='Y','SHOW\\ VIEW', NULL), "
    "IF(Create_view_priv='Y', 'CREATE\\ VIEW', NULL)) as Privileges "
    "FROM mysql.db WHERE User<>? AND Db=?;";

// Gives one line for the log, in user order because the map is sorted, such as
// "map[ann:SELECT,INSERT bob:]".
std::string FormatPrivileges(const Privileges& privileges) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [user, list] : privileges) {
    out += fmt::format("{}{}:{}", first ? "" : " ", user, list);
    first = false;
  }
  return out + "]";
}

Result<Privileges> ReadThrough(core::DB* db, const char* handler_error, const char* side,
                               const std::string& excluded, const std::string& database) {
  // A missing handle is reported under the same prefix as a failing one, for example
  // "hostDbHandler failed: no database handle".
  if (db == nullptr) return base::NewError(fmt::format("{}: no database handle", handler_error));
  auto pool = db->Handler();
  if (!pool) return base::Wrap(pool.error(), handler_error);
  auto privileges = ReadPrivileges(**pool, database, excluded);
  if (!privileges) {
    return base::Wrap(privileges.error(),
                      fmt::format("readPrivileges({}, {}) ({}) failed", database, excluded, side));
  }
  base::LogDebug("{}Privileges: {}", side, FormatPrivileges(*privileges));
  return privileges;
}

}  // namespace

// CONCAT_WS skips the NULLs that stand for privileges not held, so a list has no stray commas and
// is empty when nothing is granted.
Result<Privileges> ReadPrivileges(core::SqlPool& pool, const std::string& database,
                                  const std::string& excluded) {
  // The values follow the order of the placeholders: the excluded user first, then the database.
  auto rows = pool.Query(nullptr, kPrivilegeQuery, {excluded, database});
  if (!rows) return base::Wrap(rows.error(), "privilege query (host) failed");
  // Registered only once the query has succeeded, this closes the rows on every way out, a failed
  // scan included.
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  Privileges out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out[row[0]] = row[1];
  }
  return out;
}

// The excluded user comes before the database here, the reverse of ReadPrivileges. Both are
// strings, so the compiler will not notice a swap.
Result<Privileges> ReadHostPrivileges(restoreenv::RestoreConfigBase& config,
                                      const std::string& excluded, const std::string& database) {
  return ReadThrough(config.HostDb, "hostDbHandler failed", "host", excluded, database);
}

Result<Privileges> ReadBackupPrivileges(restoreenv::RestoreConfigBase& config,
                                        const std::string& excluded, const std::string& database) {
  return ReadThrough(config.BackupDb, "backupDbHandler failed", "backup", excluded, database);
}

}  // namespace agent::dbserver
