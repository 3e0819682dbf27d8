#pragma once
// The first pass of the database restore over one Plesk webspace: each selected database is read on
// the backup's private server, the tables that travel by dump and load are loaded beside the live
// database (dbserver/staged_restore.h), the database is re-created on the host through Plesk (so
// the panel knows it) with its live tables kept aside meanwhile, its users get the backup's
// privileges back when asked, and its other tables are readied for phase two, which puts the
// backup's tables in place.
// Database passwords reach Plesk's tool only through its environment. Caller's thread.

#include <cstdint>
#include <memory>
#include <string>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/ovra/event_logger.h"
#include "agents/ovra/held_events.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/restore_request.h"
#include "agents/plesk/restore_steps.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::plesk {

inline constexpr char kDatabaseUsersQuery[] =
    "SELECT db_users.login,accounts.password,db_users.db_id FROM psa.db_users JOIN psa.accounts "
    "ON db_users.account_id=accounts.id WHERE db_users.db_id=? OR (db_users.dom_id=? AND "
    "db_users.db_id=0);";

// What Plesk's database tool does for the restore; tests put in their own.
class DatabasePanel {
 public:
  virtual ~DatabasePanel() = default;
  // kErrDatabaseNotFound when the panel has no such database.
  virtual base::Error DeleteDatabase(const std::string& name) = 0;
  virtual base::Error CreateDatabase(const std::string& domain, const std::string& name) = 0;
  // kErrDatabaseUserNotFound when the panel has no such user.
  virtual base::Error DeleteUser(const std::string& login) = 0;
  // Bound to `database` (`database_id` not 0) or to any database of the domain.
  virtual base::Error CreateUser(const std::string& database, const std::string& domain,
                                 const std::string& privileges, const std::string& login,
                                 const std::string& password, std::int64_t database_id) = 0;
};

// Plesk's own tool (panel_tools.h).
std::unique_ptr<DatabasePanel> NewPleskDatabasePanel();

// One user of a database in the backup's panel database.
struct DatabaseUserInfo {
  std::string login;
  std::string pass;        // as the panel stores it; never logged
  std::int64_t db_id = 0;  // 0: every database of the domain
};

// What the first pass needs of the run; all must outlive the calls.
struct DatabaseRestoreContext {
  base::FileSystem* fs = nullptr;
  restoreenv::RestoreConfigBase* config = nullptr;
  core::DbConfig* backup = nullptr;
  ovra::EventLogger* events = nullptr;
  DatabasePanel* panel = nullptr;
  dbserver::RequiredDatabases needed;  // shown to a private server the pass starts
  // Where "restore_databases" waits for phase two to end; without it the event ends with the pass.
  ovra::HeldEvents* held = nullptr;
};

// The selected databases of `webspace` inside the event "restore_databases" (held open, when
// `run.held` is set, until phase two ends it); nothing unless the selection wants database
// recovery. The tables come back also when a later database failed.
FirstPassResult RecoverDatabasesFirstPass(const DatabaseRestoreContext& run,
                                          const base::ContextPtr& ctx,
                                          const RestoreWebSpace& selection,
                                          const WebSpace& webspace);

// Drops `target` through the panel (a missing one is fine) and creates it for `domain`.
base::Error DeleteAndCreateDatabase(DatabasePanel& panel, const std::string& domain,
                                    const std::string& target);

// The users of database `db_id` of `webspace` in the backup, re-created for `target` with their
// privileges on `source`.
base::Error RecoverDatabaseUsers(const DatabaseRestoreContext& run, const std::string& target,
                                 const std::string& source, const WebSpace& webspace,
                                 std::int64_t db_id);

}  // namespace agent::plesk
