#pragma once
// A database restored beside the live one: the backup's tables are loaded into a staging database
// and put in place by one RENAME TABLE once they are complete, so a failure or a kill before then
// leaves the live tables as they were. The staging, holding and outgoing databases are named
// after the target, the same in every run, so a run finds what a killed one left; their names
// are plain (letters, digits, "_"). One run at a time restores a database: a second one is
// refused (DatabaseRestoreLock). Statements run on the caller's connection.

#include <functional>
#include <memory>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

// Where the backup's tables of `target` are loaded.
std::string StagingDatabaseName(const std::string& target);

// The refusal of a database that another run is restoring.
extern const base::Error kDatabaseBeingRestored;

// Held while one run restores a database on the host, from its load beside the live one until
// phase two has put its tables in place: two runs would share the staging, holding and outgoing
// databases and drop and create the target under each other. A user lock of the server
// (GET_LOCK) on a connection of its own: it goes with the connection, so a killed run leaves
// none behind. Released on destruction.
class DatabaseRestoreLock {
 public:
  // Takes the lock of `target`, or fails with kDatabaseBeingRestored when another run holds it.
  static base::Result<std::shared_ptr<DatabaseRestoreLock>> Take(core::DB& host,
                                                                 const std::string& target);
  ~DatabaseRestoreLock();
  DatabaseRestoreLock(const DatabaseRestoreLock&) = delete;
  DatabaseRestoreLock& operator=(const DatabaseRestoreLock&) = delete;

 private:
  DatabaseRestoreLock(std::unique_ptr<core::SqlConn> conn, std::string name)
      : conn_(std::move(conn)), name_(std::move(name)) {}

  std::unique_ptr<core::SqlConn> conn_;
  std::string name_;
};

// Drops what a previous run left under `staging` and creates it empty.
base::Error CreateStagingDatabase(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                                  const std::string& staging);
// Drops `staging`, with the files the server does not know there (a copied ".cfg", the files of
// a table whose import failed), which would keep its directory; a failure is only logged.
void DropStagingDatabase(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                         const std::string& staging);

// Runs `recreate` (the panel dropping and creating `target`) while the tables of `target` wait in
// a database of their own, and puts them back whatever it returned. Tables a killed run left
// waiting go back first.
base::Error RecreateKeepingTables(core::SqlConn& conn, const std::string& target,
                                  const std::function<base::Error()>& recreate);

// Replaces the tables of `target` with those of `staging` in one RENAME TABLE, loads the routines
// of `staging` into `target` through `host`'s client, moves its events, and drops `staging`. The
// triggers of both go first (a table with triggers cannot change database): the backup's come with
// the triggers dump afterwards.
base::Error PutStagedTablesInPlace(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                                   const std::string& staging, const std::string& target);

// Phase one of one database on the host side, after the routing: the dump-route tables loaded into
// a fresh staging database, then `recreate` run with the live tables kept aside. Unless kept, the
// staging database goes with it (a later step of phase one failed).
class StagedDatabase {
 public:
  StagedDatabase(base::FileSystem& fs, core::DB& host, std::shared_ptr<DatabaseRestoreLock> lock,
                 std::unique_ptr<core::SqlConn> conn, std::string staging, PhaseOneTables tables)
      : fs_(fs),
        host_(host),
        lock_(std::move(lock)),
        conn_(std::move(conn)),
        staging_(std::move(staging)),
        tables_(std::move(tables)) {}
  ~StagedDatabase();
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;

  const PhaseOneTables& tables() const { return tables_; }
  // What phase two needs, the staging database and the lock handed over with it.
  DatabaseTables ForPhaseTwo(const std::string& source);

 private:
  base::FileSystem& fs_;
  core::DB& host_;
  std::shared_ptr<DatabaseRestoreLock> lock_;  // released after the staging database is dropped
  std::unique_ptr<core::SqlConn> conn_;
  std::string staging_;  // "" once handed over
  PhaseOneTables tables_;
};

// The routing of `source`'s tables for `target`, then its staged load (above). The legacy
// restore stages the whole database's dump the same way.
base::Result<std::unique_ptr<StagedDatabase>> LoadDatabaseBesideLive(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source,
    const std::function<base::Error()>& recreate);

}  // namespace agent::dbserver
