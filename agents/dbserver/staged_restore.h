#pragma once
// A database restored beside the live one: the backup's tables are loaded into a staging database
// and put in place by one RENAME TABLE once they are complete, so a failure, a kill or a power cut
// before then leaves the live tables as they were: in place, or aside whole for the next run. One
// run at a time restores a database: a second one is refused (DatabaseRestoreLock), and a run
// whose lock is lost stops before its next change.
//
// The lock and the databases beside the target are named by RestoreNames (restore_key.h), so a run
// finds what a killed one left. Statements run on the caller's connection.
//
// Nothing of a tenant's is removed from the host's data directory behind its server: a database
// is dropped through the server, and a DROP that fails leaves it for the next run, named in the
// error. Behind it go only what the server left unfinished of a definition it was writing, the
// files it does not know in the restore's own databases, and a split table's definition, which
// joins its files (internal/drop_through_server.h, internal/split_tables.h).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/restore_key.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

// The refusal of a database that another run is restoring.
extern const base::Error kDatabaseBeingRestored;
// The lock of a running restore gone with its session (killed, timed out) or taken by another.
extern const base::Error kRestoreLockLost;

// Held while one run restores a database on the host, from its load beside the live one until
// phase two has put its tables in place: two runs would share the holding and outgoing databases
// and drop and create the target under each other. A user lock of the server (GET_LOCK) on a
// connection of its own, which it keeps alive (session time-outs raised, a ping every few
// seconds); it goes with the connection, so a killed run leaves none behind. Released on
// destruction. Thread-safe.
class DatabaseRestoreLock {
 public:
  // Takes the lock of `target`, or fails with kDatabaseBeingRestored when another run holds it.
  static base::Result<std::shared_ptr<DatabaseRestoreLock>> Take(core::SqlPool& host,
                                                                 const RestoreNames& names,
                                                                 const std::string& target);
  ~DatabaseRestoreLock();
  DatabaseRestoreLock(const DatabaseRestoreLock&) = delete;
  DatabaseRestoreLock& operator=(const DatabaseRestoreLock&) = delete;

  // Empty while this run's session still holds the lock; else kRestoreLockLost, naming the
  // target, for good. Asked before each step that changes the target or a database beside it.
  base::Error Check();

  const std::string& target() const { return target_; }
  const RestoreNames& names() const { return names_; }

 private:
  DatabaseRestoreLock(std::unique_ptr<core::SqlConn> conn, RestoreNames names, std::string target);
  void KeepAlive();

  std::mutex mu_;  // the connection and what follows
  std::condition_variable wake_;
  bool stopping_ = false;
  bool lost_ = false;
  std::unique_ptr<core::SqlConn> conn_;
  const RestoreNames names_;
  const std::string target_;
  const std::string name_;
  std::thread pinger_;
};

// A new staging database for the lock's target: what earlier runs left under its names goes
// first (through the server). Its name.
base::Result<std::string> CreateStagingDatabase(base::FileSystem& fs, core::DB& host,
                                                core::SqlConn& conn, DatabaseRestoreLock& lock);
// Drops `database` through the server of `data_dir` (internal/drop_through_server.h): a table
// half there dropped by itself, the server's unfinished definition files removed, and other files
// the server does not know removed only in a database of the restore's own ("_tarvo_…"), else
// named in the error. Any other failure (the server gone above all) removes nothing, names the
// database and leaves it for the next run.
base::Error DropThroughServer(base::FileSystem& fs, const std::string& data_dir,
                              core::SqlConn& conn, const std::string& database);

// Runs `recreate` (the panel dropping and creating the lock's target) while everything of the
// target waits aside (its tables and events in a database of their own, the events disabled
// there, its views, routines and triggers as statements in another, with the events' statuses:
// internal/aside_databases.h, each step durable before the next), and puts it all back whatever
// it returned, each event with its status, definer and character set. What a killed run or a
// power cut left aside is finished first (put back, or dropped after a swap). A lost lock stops it
// before each change; what was moved aside by then stays for the next run, which puts it back. A
// failure once anything is aside names the database, where it waits and that the next restore of
// it puts it back. `dropped`: the live tables the run dropped before (unreadable:
// internal/refused_tables.h), named where a failure says the database is as it was, the panel's
// among them. The host's data directory is `data_dir`.
base::Error RecreateKeepingTables(base::FileSystem& fs, const std::string& data_dir,
                                  core::SqlConn& conn, DatabaseRestoreLock& lock,
                                  const std::function<base::Error()>& recreate,
                                  const std::vector<std::string>& dropped = {});

// Runs `hook` right after the swap's RENAME TABLE, on the restore's thread (tests only; an empty
// one removes it).
void TEST_SetAfterSwap(std::function<void()> hook);

// One database's restore on the host, from its lock to its swap. Phase one makes it, the backup's
// dump-route tables loaded into a fresh staging database and the panel's recreate run with the live
// database kept aside (LoadDatabaseBesideLive); phase two makes the file-route tables in its
// staging database, then hands over to PutInPlace. It holds the lock throughout, and the staging
// database until the swap: a restore that stops before then drops it (through the server).
//
// Each step leaves what a run killed after it needs, under the names of the restore key, and the
// next run of the database, which finds it there, goes on from it before its own:
//   step                    left behind                                     the next run
//   staged                  a staging database                              drops it
//   kept aside (disabled)   the live tables and events (disabled) in the    puts each back as it
//                           holding database; views, routines, triggers     was, then its own
//                           and the events' statuses in the keeping one     recreate
//   tables in place         the live database aside as for the recreate;    puts it back, or
//                           the backup's tables in the target once the      drops it once the
//                           swap's marker says so                           marker says swapped
//   definitions loaded, durable, lock checked: done
// A failure names the database's state: "is as it was" before anything of it moved (but for the
// live tables its server could not read, dropped before the move aside for the backup's to take
// their place: `dropped`, each named), "the next restore of it finishes it" once anything has.
// Not thread-safe.
class StagedDatabase {
 public:
  StagedDatabase(base::FileSystem& fs, core::DB& host, std::shared_ptr<DatabaseRestoreLock> lock,
                 std::string source, std::string staging, PhaseOneTables tables,
                 std::vector<std::string> dropped = {})
      : fs_(fs),
        host_(host),
        lock_(std::move(lock)),
        source_(std::move(source)),
        staging_(std::move(staging)),
        tables_(std::move(tables)),
        dropped_(std::move(dropped)) {}
  // Drops the staging database unless the tables are in place (a warning names the dropped
  // tables then).
  ~StagedDatabase();
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;

  const PhaseOneTables& tables() const { return tables_; }
  const std::string& target() const { return lock_->target(); }
  // The database's name in the backup.
  const std::string& source() const { return source_; }
  // Where phase two makes the file-route tables; "" once they are in place.
  const std::string& staging() const { return staging_; }

  // `cause` of a failure of phase two before PutInPlace, the staging database dropped at once
  // (the error names it when it stays, and the dropped tables).
  base::Error Abandon(const base::Error& cause);

  // On `conn` (phase two's session, through its `fs`): once the staging database holds each of
  // tables().restored (else the live database is as it was), the live database set aside as for
  // the panel's recreate (its triggers as statements, its tables and events in the holding
  // database), durable, then the backup's tables in its place by one RENAME TABLE with the swap's
  // marker, durable, what was set aside and the staging database dropped, its routines, views,
  // triggers and events made from what phase one read of them (LoadDefinitions), `make_durable`
  // run, and the lock checked. No rename of the swap lands on a file another left behind, and the
  // target never holds a table of ours. The staged tables' triggers go first, the backup's come
  // with the definitions. Once.
  base::Error PutInPlace(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                         core::SqlConn& conn, const std::function<base::Error()>& make_durable);

 private:
  base::Error DropStaging();
  // `cause`, the staging database dropped.
  base::Error DropStagingAfter(const base::Error& cause);

  base::FileSystem& fs_;
  core::DB& host_;
  std::shared_ptr<DatabaseRestoreLock> lock_;  // released after the staging database is dropped
  const std::string source_;
  std::string staging_;
  PhaseOneTables tables_;
  const std::vector<std::string> dropped_;
};

// The routing of `source`'s tables for `target`, then its staged load (above), with the names of
// config.RestoreKeyFile. The legacy restore stages the whole database's dump the same way.
// `recreate` is the panel's own drop and create of `target` (its tools, so that the panel knows the
// database as the account's, with its owner and grants); it runs once the staging database is
// loaded, while the live tables wait aside, and they are put back whatever it returns; phase two
// then puts the staged tables in their place (StagedDatabase::PutInPlace).
base::Result<std::unique_ptr<StagedDatabase>> LoadDatabaseBesideLive(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source,
    const std::function<base::Error()>& recreate);

}  // namespace agent::dbserver
