#pragma once
// Phase one of a database's recovery, while the private server on the backup runs: note the
// broken views, read the routines, views, triggers and events apart (DumpDefinitions), read each
// table's engine and row format, and route each table: through the dump programs (done at once by
// RunMySQLDumpAndLoad), or by its files, InnoDB tables after an export on the backup server
// (ProcessInnoDBTables) and the other engines as they are. The file-route tables go on to phase
// two.

#include <set>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

inline constexpr std::int64_t kStopDatabaseEventCode = 5001000001;

// "unsupported table engine type"; the error names the engine after it.
extern const base::Error kUnsupportedEngine;

// One table on its way through recovery.
struct TableData {
  std::string Name;
  std::string Engine;      // as the server reports it
  std::string ShowCreate;  // file route: the create statement naming the target database
  std::string Database;    // file route: the source database
  std::string RowFormat;   // as the server reports it
  bool HasFulltextIndex = false;
  // Its rows in partitions: the server neither discards nor imports such a table's tablespaces.
  bool Partitioned = false;
  // A SEQUENCE: its dump makes it and sets its next value.
  bool Sequence = false;
};

struct PhaseOneTables {
  std::vector<TableData> dump;    // through the dump programs
  std::vector<TableData> files;   // MyISAM, Aria, Archive, CSV: their files
  std::vector<TableData> innodb;  // InnoDB: exported, then their files
  std::set<std::string> broken_views;
  // Every table and sequence of the backup's database that the restore brings back (in the legacy
  // restore all of them): the staged copy holds each before it takes the live tables' place.
  std::set<std::string> restored;
};

// Whether `name` holds anything but ASCII letters, digits and "_".
bool ContainsSpecialCharacters(std::string_view name);

// The server's on-disk form of `name` (as it is when it has no special characters).
base::Result<std::string> EncodeName(core::SqlPool& pool, const std::string& name);

base::Result<std::set<std::string>> GetFulltextIndexTables(core::SqlPool& pool,
                                                           const std::string& database);
// The tables (system-versioned ones too) and sequences of `database` with engine, row format,
// FULLTEXT, partitioned and sequence flags, in the server's order.
base::Result<std::vector<TableData>> ReadTableEngine(core::SqlPool& pool,
                                                     const std::string& database);
// Fills ShowCreate (creating the table in `target`; an InnoDB table's with its row format) and
// Database of `table`.
base::Error ShowTableCreate(core::SqlPool& pool, const std::string& source,
                            const std::string& target, TableData& table);

// Routes `tables` (see the header comment); skipped engines are in no list. InnoDB tables take
// the file route only from a private server with `innodb_file_per_table`; partitioned tables, and
// InnoDB tables with a FULLTEXT index, and sequences never. The file-route tables'
// create statements name `create_in` ("": `target`), where phase two makes them.
base::Result<PhaseOneTables> SplitTables(restoreenv::RestoreConfigBase& config,
                                         bool innodb_file_per_table,
                                         const std::vector<TableData>& tables,
                                         const std::string& target, const std::string& source,
                                         const std::string& create_in = "");

// Broken views, the definitions, and the routing (none in the legacy restore, whose one dump
// brings back every table).
base::Result<PhaseOneTables> DatabaseRecoveryPhaseOnePrep(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source, const std::string& create_in = "");

// The dump-route tables (the whole database but its broken views in the legacy restore) from
// the backup into the host's `target`.
base::Error RunMySQLDumpAndLoad(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                                const std::vector<TableData>& dump,
                                const std::set<std::string>& broken_views,
                                const std::string& source, const std::string& target);

// Exports each InnoDB table on the backup server and keeps its ".cfg" for phase two.
base::Error ProcessInnoDBTables(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                                const std::vector<TableData>& innodb, const std::string& source);

// Closes the backup handle inside the "stop_database_server" event.
base::Error CloseBackupDatabaseWrapped(core::DB& db, ovra::EventLogger& events);

}  // namespace agent::dbserver
