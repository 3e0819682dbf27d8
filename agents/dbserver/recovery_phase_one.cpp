/*
 * Decides how each table of one backed-up database gets back to the host, and readies the tables
 * that travel as files. DatabaseRecoveryPhaseOnePrep gathers the broken views, the definitions and
 * the table list, then SplitTables sorts the tables into dump, files and innodb lists. Those lists
 * feed RunMySQLDumpAndLoad and ProcessInnoDBTables, which both work while the backup server still
 * runs, so CloseBackupDatabaseWrapped belongs after them. Facts about tables come from the backup
 * server; the version check and the encoding of names are asked of the host, where the files will
 * land.
 */
#include "agents/dbserver/recovery_phase_one.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <span>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/core/db/shared_tables.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

const Error kUnsupportedEngine = base::NewError("unsupported table engine type");

namespace {

// Tables of these engines are left out of the restore without an error. SplitTables compares the
// spelling exactly, unlike EngineKey, which ignores case.
constexpr const char* kSkippedEngines[] = {"MEMORY", "BLACKHOLE", "EXAMPLE"};

// Turns a missing handle into an error that names the side, such as "no backup database handle",
// so callers can pass config's pointers unchecked.
Result<core::SqlPool*> Pool(core::DB* db, const char* side) {
  if (db == nullptr) return base::NewError(fmt::format("no {} database handle", side));
  return db->Handler();
}

// The engine table's key for a reported engine name: servers report "ARCHIVE" for "Archive".
const std::string* EngineKey(const std::string& engine) {
  for (const auto& [key, extensions] : core::StorageEngineExtensions()) {
    // The result is the table's own spelling, so callers can compare it with "InnoDB" or "Archive"
    // exactly, however the server wrote the name.
    if (::strcasecmp(key.c_str(), engine.c_str()) == 0) return &key;
  }
  return nullptr;
}

std::string FormatSet(const std::set<std::string>& names) {
  std::string out = "map[";
  // "map[" is 4 characters long, so a longer `out` already holds a name and needs a space first:
  // {a, b} gives "map[a:true b:true]" and an empty set gives "map[]".
  for (const std::string& n : names) out += (out.size() > 4 ? " " : "") + n + ":true";
  return out + "]";
}

// Tables exported by one FLUSH TABLES ... FOR EXPORT: a table a statement costs the backup
// server about six times what a table in a list does, and the list stays within its table cache.
constexpr std::size_t kExportGroup = 256;

// Exports `tables` of `source` on the backup server in one statement on `conn` and keeps their
// ".cfg". The export holds its lock only for its session, and UNLOCK TABLES on it removes each
// ".cfg": they wait aside under another name until the unlock, then come back (on a failure too).
Error ExportInnoDBTables(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                         core::SqlConn& conn, core::SqlPool& host,
                         std::span<const TableData> tables, const std::string& source) {
  // Paths need the encoded on-disk names, while the SQL list below takes the plain names, quoted.
  auto db_name = EncodeName(host, source);
  if (!db_name) return db_name.error();
  std::string list;
  std::vector<std::string> cfgs;
  for (const TableData& t : tables) {
    list += (list.empty() ? "" : ", ") + core::QuoteIdentifier(source) + "." +
            core::QuoteIdentifier(t.Name);
    // All names are encoded before the FLUSH, so a failure here returns with no lock held and no
    // file moved.
    auto table_name = EncodeName(host, t.Name);
    if (!table_name) return table_name.error();
    cfgs.push_back(base::JoinPath(
        {config.MountPoint, config.BackupDb->DataDir(), *db_name, *table_name + ".cfg"}));
  }
  if (auto done = conn.Exec(nullptr, "FLUSH TABLES " + list + " FOR EXPORT;"); !done) {
    return base::Wrap(done.error(), "flush tables for export failed");
  }
  // Counts the files already renamed, so `back` touches only those: if the third of five renames
  // fails, `aside` is 2 and two files return to their names.
  std::size_t aside = 0;
  const auto back = [&] {
    Error err;
    for (std::size_t i = 0; i < aside; ++i) {
      // A failed rename does not stop the loop: the remaining files still come back, and the first
      // error is the one reported.
      if (Error moved = fs.Rename(cfgs[i] + "-bak", cfgs[i]); moved && !err) err = moved;
    }
    return err;
  };
  for (; aside < cfgs.size(); ++aside) {
    if (Error err = fs.Rename(cfgs[aside], cfgs[aside] + "-bak")) {
      (void)conn.Exec(nullptr, "UNLOCK TABLES;");
      (void)back();
      // The rename's error is the cause worth reporting, so the outcomes of the unlock and of
      // moving the files back are dropped.
      return err;
    }
  }
  if (auto done = conn.Exec(nullptr, "UNLOCK TABLES;"); !done) {
    (void)back();
    return done.error();
  }
  // Runs only after the unlock has succeeded. A ".cfg" that can't return to its name fails the
  // export, since phase two looks for it there.
  return back();
}

// The names of the tables and sequences of `database`.
Result<std::set<std::string>> RowTableNames(core::SqlPool& pool, const std::string& database) {
  auto rows = pool.Query(nullptr,
                         std::string("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                     "TABLE_SCHEMA=? AND ") +
                             internal::kRowTables,
                         {database});
  if (!rows) return base::Wrap(rows.error(), "listing the tables of " + database + " failed");
  // Closes the result on each way out, including the return on a failed Scan.
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::set<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out.insert(row[0]);
  }
  return out;
}

}  // namespace

// Works byte by byte, so each byte of a multi-byte UTF-8 character counts as special, as do "-",
// "$" and a space. An empty name gives false.
bool ContainsSpecialCharacters(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    return !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
             c == '_');
  });
}

// The server itself does the conversion, through its `filename` character set: "a-b" becomes
// "a@002db". Plain names skip the query, as their encoded form is the same.
Result<std::string> EncodeName(core::SqlPool& pool, const std::string& name) {
  if (!ContainsSpecialCharacters(name)) return name;
  auto fail = [&](const Error& err) {
    return base::Wrap(err, fmt::format("failed to encode {}", name));
  };
  auto rows = pool.Query(nullptr, "SELECT cast(convert(? USING filename) as binary)", {name});
  if (!rows) return fail(rows.error());
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> row;
  if (!(*rows)->Next()) return fail(base::NewError("no row"));
  if (Error err = (*rows)->Scan(row)) return fail(err);
  return row[0];
}

// STATISTICS has a row for each column of an index, so a FULLTEXT index over two columns would
// list its table twice without DISTINCT.
Result<std::set<std::string>> GetFulltextIndexTables(core::SqlPool& pool,
                                                     const std::string& database) {
  auto rows = pool.Query(nullptr,
                         "SELECT DISTINCT TABLE_NAME FROM information_schema.STATISTICS WHERE "
                         "TABLE_SCHEMA=? AND INDEX_TYPE='FULLTEXT';",
                         {database});
  if (!rows) {
    return base::Wrap(rows.error(), fmt::format("fulltext index query for {} failed", database));
  }
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::set<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out.insert(row[0]);
  }
  return out;
}

Result<std::vector<TableData>> ReadTableEngine(core::SqlPool& pool, const std::string& database) {
  std::vector<TableData> tables;
  {
    auto rows = pool.Query(
        nullptr,
        std::string("SELECT TABLE_NAME,TABLE_SCHEMA,ENGINE,ROW_FORMAT,COALESCE(CREATE_OPTIONS, "
                    "''),TABLE_TYPE FROM information_schema.TABLES where TABLE_SCHEMA=? AND ") +
            internal::kRowTables,
        {database});
    if (!rows) return rows.error();
    base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      TableData& t = tables.emplace_back();
      // The indexes follow the order of the SELECT list, so a change to the columns there must be
      // matched here; row[1], the schema, is not used.
      t.Name = row[0];
      t.Engine = row[2];
      t.RowFormat = row[3];
      // "partitioned" must be a whole word of the options: "row_format=DYNAMIC partitioned" sets
      // the flag, while a longer word containing it does not. COALESCE turns NULL options into an
      // empty string, which has no words.
      const std::vector<std::string_view> options = base::Fields(row[4]);
      t.Partitioned = std::find(options.begin(), options.end(), "partitioned") != options.end();
      t.Sequence = row[5] == "SEQUENCE";
    }
  }
  auto fulltext = GetFulltextIndexTables(pool, database);
  if (!fulltext) return fulltext.error();
  for (TableData& t : tables) t.HasFulltextIndex = fulltext->contains(t.Name);
  return tables;
}

Error ShowTableCreate(core::SqlPool& pool, const std::string& source, const std::string& target,
                      TableData& table) {
  const std::string quoted_table = core::QuoteIdentifier(table.Name);
  auto rows = pool.Query(
      nullptr, "SHOW CREATE TABLE " + core::QuoteIdentifier(source) + "." + quoted_table + ";");
  if (!rows) return rows.error();
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::string statement;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    statement = row[1];
    // SHOW CREATE TABLE names the table without its database. Inserting after the 13 characters of
    // "CREATE TABLE " turns "CREATE TABLE `t` (" into "CREATE TABLE `db`.`t` (", so the statement
    // doesn't depend on the connection's current database.
    const std::string head = "CREATE TABLE " + quoted_table;
    if (statement.starts_with(head)) {
      statement.insert(std::string_view("CREATE TABLE ").size(),
                       core::QuoteIdentifier(target) + ".");
    }
    // Only InnoDB's import needs the backup's row format spelt out (the host's default may be
    // another); the other engines keep their definitions as they were.
    if (::strcasecmp(table.Engine.c_str(), "InnoDB") == 0 &&
        statement.find(" ROW_FORMAT=") == std::string::npos && !table.RowFormat.empty()) {
      // A reported format of "Dynamic" is appended as " ROW_FORMAT=DYNAMIC". The end of the
      // statement is the right place because SplitTables sends partitioned tables, whose statement
      // ends in a partition clause, to the dump instead.
      std::string upper = table.RowFormat;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      statement += " ROW_FORMAT=" + upper;
    }
  }
  // `table` is written only here, so an error above leaves it as it was. Phase two finds the
  // table's files on the backup through Database, hence the source and not the target.
  table.ShowCreate = statement;
  table.Database = source;
  return {};
}

Result<PhaseOneTables> SplitTables(restoreenv::RestoreConfigBase& config,
                                   bool innodb_file_per_table, const std::vector<TableData>& tables,
                                   const std::string& target, const std::string& source,
                                   const std::string& create_in) {
  // A special target name affects the whole database: unless the host passes the version check
  // below, all its tables go through the dump, even those with plain names.
  const bool special_db = ContainsSpecialCharacters(target);
  if (config.HostDb == nullptr) return base::NewError("no host database handle");
  auto maria104 = core::SupportedMariaVersion(*config.HostDb, core::MariaDb104Versions());
  if (!maria104) return maria104.error();
  PhaseOneTables out;
  for (const TableData& t : tables) {
    if (std::find(std::begin(kSkippedEngines), std::end(kSkippedEngines), t.Engine) !=
        std::end(kSkippedEngines)) {
      base::LogDebug("Table {} has unsupported {} engine, skipping it", t.Name, t.Engine);
      continue;
    }
    const std::string* engine = EngineKey(t.Engine);
    // An engine in neither list fails the whole split, so a table is not dropped from the restore
    // unnoticed.
    if (engine == nullptr) {
      return base::WrapWithText(kUnsupportedEngine,
                                fmt::format("{} {}", kUnsupportedEngine.Message(), t.Engine));
    }
    const bool innodb = *engine == "InnoDB";
    // A running server does not take an Archive table's copied data file (the table stays empty
    // after FLUSH TABLES): Archive tables travel through the dump.
    const bool file_route = *engine != "MyRocks" && *engine != "Archive" &&
                            (!innodb || innodb_file_per_table) &&
                            (*maria104 || (!special_db && !ContainsSpecialCharacters(t.Name))) &&
                            !(innodb && t.HasFulltextIndex) && !t.Partitioned && !t.Sequence;
    if (!file_route) {
      if (t.HasFulltextIndex) {
        base::LogDebug("Table {} has FULLTEXT index, routing to mysqldump for safe recovery",
                       t.Name);
      }
      if (t.Partitioned) base::LogDebug("Table {} is partitioned, routing to mysqldump", t.Name);
      if (t.Sequence) base::LogDebug("{} is a sequence, routing to mysqldump", t.Name);
      // Dump entries go on without ShowCreate or Database, since the dump carries its own create
      // statements.
      out.dump.push_back(t);
      continue;
    }
    auto pool = Pool(config.BackupDb, "backup");
    if (!pool) return pool.error();
    // `tables` is const, so the statement is filled into a copy. `create_in` changes only the
    // database named in that statement; the routing above still goes by `target`.
    TableData filled = t;
    if (Error err =
            ShowTableCreate(**pool, source, create_in.empty() ? target : create_in, filled)) {
      return err;
    }
    (innodb ? out.innodb : out.files).push_back(std::move(filled));
  }
  return out;
}

Result<PhaseOneTables> DatabaseRecoveryPhaseOnePrep(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source, const std::string& create_in) {
  auto pool = Pool(config.BackupDb, "backup");
  if (!pool) return pool.error();
  auto broken = GetBrokenViews(**pool, source);
  if (!broken) return broken.error();
  base::LogDebug("broken views: {}", FormatSet(*broken));
  // The legacy restore needs them too: they are made once the tables are in place.
  if (Error err = DumpDefinitions(fs, config, *broken, source)) return err;
  std::vector<TableData> tables;
  std::set<std::string> restored;
  if (config.LegacyDBRestore) {
    // By name alone: a table the server cannot open fails the dump, which names it.
    auto names = RowTableNames(**pool, source);
    if (!names) return names.error();
    restored = std::move(*names);
  } else {
    auto read = ReadTableEngine(**pool, source);
    if (!read)
      return base::Wrap(read.error(), fmt::format("readTableEngine for {} failed", source));
    tables = std::move(*read);
  }
  // In the legacy restore `tables` is empty here, so the lists come back empty, but the host
  // handle and its version are still checked.
  auto split = SplitTables(config, innodb_file_per_table, tables, target, source, create_in);
  if (!split) return split.error();
  split->broken_views = std::move(*broken);
  split->restored = std::move(restored);
  // Adds the routed names only, so tables of skipped engines are not expected in the restored
  // copy. The legacy restore's names were set above and gain nothing here.
  for (const auto* routed : {&split->dump, &split->files, &split->innodb}) {
    for (const TableData& t : *routed) split->restored.insert(t.Name);
  }
  return split;
}

Error RunMySQLDumpAndLoad(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                          const std::vector<TableData>& dump,
                          const std::set<std::string>& broken_views, const std::string& source,
                          const std::string& target) {
  // Only the names are passed on. An empty `dump` still reaches DumpDefault, as happens in the
  // legacy restore, where no table is routed.
  std::vector<std::string> names;
  for (const TableData& t : dump) names.push_back(t.Name);
  return DumpDefault(fs, config, names, broken_views, source, target);
}

Error ProcessInnoDBTables(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                          const std::vector<TableData>& innodb, const std::string& source) {
  if (innodb.empty()) return {};
  auto pool = Pool(config.BackupDb, "backup");
  if (!pool) return pool.error();
  auto host = Pool(config.HostDb, "host");
  if (!host) return host.error();
  // The export lock belongs to a session, so FLUSH and UNLOCK must run on this one connection and
  // not on whichever the pool hands out.
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return conn.error();
  const std::span<const TableData> all(innodb);
  for (std::size_t at = 0; at < all.size(); at += kExportGroup) {
    // The last group takes what is left: 600 tables go in groups of 256, 256 and 88. Each group is
    // unlocked before the next is flushed.
    if (Error err = ExportInnoDBTables(fs, config, **conn, **host,
                                       all.subspan(at, std::min(kExportGroup, all.size() - at)),
                                       source)) {
      return err;
    }
  }
  // With 0, InnoDB does a full purge and change buffer merge when it shuts down, so this must be
  // set before the backup server stops. Being global, it can go through any connection of the
  // pool.
  if (auto done = (*pool)->Exec(nullptr, "SET global innodb_fast_shutdown = 0;"); !done) {
    return done.error();
  }
  return {};
}

Error CloseBackupDatabaseWrapped(core::DB& db, ovra::EventLogger& events) {
  // The callback returns an empty Error, so an error from this function can come only from the
  // event wrapper.
  return events.Wrap("restore", "stop_database_server", kStopDatabaseEventCode, [&db] {
    db.Close();
    return Error();
  });
}

}  // namespace agent::dbserver
