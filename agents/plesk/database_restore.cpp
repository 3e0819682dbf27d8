/*
 * Carries out the first pass of a webspace's database restore, up to where phase two can put
 * tables in place. RecoverDatabasesFirstPass works out the database ids and runs
 * RestoreSelectedDatabases inside an event. For each id that function starts the backup's server,
 * loads tables while re-creating the target through the panel, restores users if asked and readies
 * the InnoDB tables. The context passes from one database to the next and returns to the caller
 * with the tables collected so far, even after an error.
 */
#include "agents/plesk/database_restore.h"

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strconv.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/plesk/grants.h"
#include "agents/plesk/panel_tools.h"
#include "agents/plesk/restore_validation.h"

namespace agent::plesk {
namespace {

using base::Error;

constexpr std::int64_t kRestoreDatabasesEventCode = 5002001006;

// Stateless bridge from the interface to the panel tool's functions. CreateUser takes five strings
// in a row, so a swapped pair would compile; their order has to be kept by hand.
class PleskDatabasePanel final : public DatabasePanel {
 public:
  Error DeleteDatabase(const std::string& name) override { return DeleteMysqlDatabase(name); }
  Error CreateDatabase(const std::string& domain, const std::string& name) override {
    return CreateMysqlDatabaseForDomain(domain, name);
  }
  Error DeleteUser(const std::string& login) override { return DeleteMysqlUserForDatabase(login); }
  Error CreateUser(const std::string& database, const std::string& domain,
                   const std::string& privileges, const std::string& login,
                   const std::string& password, std::int64_t database_id) override {
    return CreateMysqlUserForDatabase(database, domain, privileges, login, password, database_id);
  }
};

base::Result<std::vector<DatabaseUserInfo>> ReadDatabaseUsers(core::SqlPool& pool,
                                                              std::int64_t db_id,
                                                              std::int64_t webspace_id) {
  // The arguments fill the question marks in order. For database 7 in webspace 3 this finds users
  // with db_id 7, and users of domain 3 whose db_id is 0.
  auto rows = pool.Query(nullptr, kDatabaseUsersQuery, {db_id, webspace_id});
  if (!rows) return rows.error();
  base::ScopeExit close([&] { core::CloseRows(**rows); });
  std::vector<DatabaseUserInfo> users;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    // Columns follow kDatabaseUsersQuery: login, password, db_id. A change to its select list has
    // to be made here as well.
    auto id = base::ParseInt(row[2], 10, 64);
    if (!id) return id.error();
    users.push_back({row[0], row[1], *id});
  }
  return users;
}

Error RecreateDbUser(const DatabaseRestoreContext& run, core::SqlPool& pool,
                     const std::string& domain, const std::string& target,
                     const std::string& source, const DatabaseUserInfo& user) {
  // The grants are read before the user is deleted, so a failed read leaves the live user in
  // place.
  auto privileges = ReadGrantFromBackup(pool, user.login, source);
  if (!privileges) {
    return base::WrapWithText(privileges.error(), "failed to read grants for user " + user.login +
                                                      ": " + privileges.error().Message());
  }
  if (Error err = run.panel->DeleteUser(user.login);
      err && !base::Is(err, kErrDatabaseUserNotFound)) {
    return base::WrapWithText(err, "failed to delete user " + user.login + ": " + err.Message());
  }
  return run.panel->CreateUser(target, domain, *privileges, user.login, user.pass, user.db_id);
}

Error RestoreSelectedDatabases(const DatabaseRestoreContext& run, base::ContextPtr& ctx,
                               const std::vector<std::int64_t>& ids,
                               const RestoreWebSpace& selection, const WebSpace& webspace,
                               WebspaceTables& tables) {
  base::LogInfo("Database recovery phase one started");
  for (std::int64_t id : ids) {
    const auto found = webspace.Databases->find(std::to_string(id));
    if (found == webspace.Databases->end()) {
      return base::NewError("database " + std::to_string(id) + " not found in metadata");
    }
    const std::string& source = found->second.Name;
    dbserver::StartResult started =
        dbserver::StartDatabase(ctx, *run.events, *run.backup, *run.config, run.needed);
    // Taken over before the error check, so the caller gets the new context after a failed start
    // too.
    ctx = started.ctx;
    if (started.err) return started.err;
    // With the suffix _copy, shop is restored as shop_copy; with an empty suffix the target is the
    // source name itself.
    const std::string target = source + selection.DatabaseSuffix;
    auto staged = dbserver::LoadDatabaseBesideLive(
        *run.fs, *run.config, started.server.innodb_file_per_table, target, source,
        [&] { return DeleteAndCreateDatabase(*run.panel, webspace.Name, target); });
    if (!staged) return staged.error();
    // Has to follow the load, whose callback creates the target that the users are bound to.
    if (selection.RecoverDbUsers) {
      if (Error err = RecoverDatabaseUsers(run, target, source, webspace, id)) return err;
    }
    if (Error err = dbserver::ProcessInnoDBTables(*run.fs, *run.config, (*staged)->tables().innodb,
                                                  source)) {
      return err;
    }
    // Comes last because ForPhaseTwo takes staged over, while ProcessInnoDBTables still reads its
    // table list. Only a database that got through the earlier steps is recorded.
    tables[target] = dbserver::ForPhaseTwo(std::move(*staged));
  }
  base::LogInfo("Database recovery phase one ended");
  return {};
}

}  // namespace

std::unique_ptr<DatabasePanel> NewPleskDatabasePanel() {
  return std::make_unique<PleskDatabasePanel>();
}

Error DeleteAndCreateDatabase(DatabasePanel& panel, const std::string& domain,
                              const std::string& target) {
  // A target under a new name has nothing to drop, so not-found goes on to the create; another
  // failure returns before it.
  if (Error err = panel.DeleteDatabase(target); err && !base::Is(err, kErrDatabaseNotFound)) {
    return err;
  }
  return panel.CreateDatabase(domain, target);
}

Error RecoverDatabaseUsers(const DatabaseRestoreContext& run, const std::string& target,
                           const std::string& source, const WebSpace& webspace,
                           std::int64_t db_id) {
  auto pool = run.backup->Handler();
  if (!pool) return pool.error();
  auto users = ReadDatabaseUsers(**pool, db_id, webspace.Id);
  if (!users) return users.error();
  if (users->empty()) {
    base::LogInfo("No users to recover for database {}", db_id);
    return {};
  }
  for (const DatabaseUserInfo& user : *users) {
    if (Error err = RecreateDbUser(run, **pool, webspace.Name, target, source, user)) return err;
  }
  return {};
}

FirstPassResult RecoverDatabasesFirstPass(const DatabaseRestoreContext& run,
                                          const base::ContextPtr& parent,
                                          const RestoreWebSpace& selection,
                                          const WebSpace& webspace) {
  if (!selection.WantsDatabaseRecovery()) return {parent, {}, {}};
  std::vector<std::int64_t> ids;
  // An explicit list wins over the webspace's own databases. With neither, ids stays empty and the
  // event still runs, over nothing.
  if (selection.HasExplicitDatabases()) {
    ids.assign(selection.Databases->begin(), selection.Databases->end());
  } else if (webspace.Databases) {
    for (const DatabaseInfo* db : ById(*webspace.Databases)) ids.push_back(db->Id);
  }
  FirstPassResult result{parent, {}, {}};
  const auto step = [&] {
    return RestoreSelectedDatabases(run, result.ctx, ids, selection, webspace, result.tables);
  };
  result.err =
      run.held != nullptr
          ? run.held->Run("restore", "restore_databases", kRestoreDatabasesEventCode, step)
          : run.events->Wrap("restore", "restore_databases", kRestoreDatabasesEventCode, step);
  return result;
}

}  // namespace agent::plesk
