#include "agents/dbserver/dump_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/core/db/table_file_name.h"
#include "agents/core/files/file_helpers.h"
#include "agents/core/files/gzip.h"
#include "agents/dbserver/internal/definitions.h"
#include "agents/dbserver/internal/history_dumps.h"
#include "agents/dbserver/internal/table_moves.h"
#include "agents/exec/cmd.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr int kCreateAttempts = 16;
constexpr char kDefinitionsSuffix[] = "_definitions";
// A table's dump is loaded as it is written and removed once loaded, so compressing it only
// takes CPU from the load, which sets the pace when the cores are full: the dump of a table known
// to be below twice kRangeBytes is written as gzip's stored blocks (a copy and the CRC). The dumps
// of a table of unknown size, of a whole database, and the key ranges that wait whole on disk for
// their load keep the fastest level, which halves the room they take; on dump text the default
// level took 1.7 times as long for a file 2.5% smaller.
constexpr int kSmallTableLevel = Z_NO_COMPRESSION;
constexpr int kLoadedAtOnceLevel = Z_BEST_SPEED;
constexpr int kTablesDumpLevel = Z_BEST_SPEED;
// A table of twice this size or more moves in key ranges of about this size.
constexpr std::int64_t kRangeBytes = 64 << 20;
std::atomic<std::int64_t> range_bytes = kRangeBytes;

std::string DumpDir(const restoreenv::RestoreConfigBase& config) {
  return base::JoinPath({config.MountPoint, config.DumpMysqlDir});
}

// The file `name` + `suffix` in the dump directory. A database name comes from the backup, where
// a tenant may have made it with "/" and "..": only its encoded form, a single plain file name,
// ever joins the path.
Result<std::string> DumpPath(const restoreenv::RestoreConfigBase& config, const std::string& name,
                             const std::string& suffix) {
  auto file_name = DumpFileName(name);
  if (!file_name) return file_name.error();
  return base::JoinPath({DumpDir(config), *file_name + suffix});
}

Result<core::SqlPool*> BackupPool(restoreenv::RestoreConfigBase& config) {
  if (config.BackupDb == nullptr) return base::NewError("no backup database handle");
  return config.BackupDb->Handler();
}

// A dump file made new, 0600, never through a link; an old file of that name goes first.
Result<std::unique_ptr<base::File>> CreateDumpFile(base::FileSystem& fs, const std::string& path) {
  if (auto old = fs.Lstat(path); old && !old->IsDir()) {
    if (Error err = fs.Remove(path)) return err;
  }
  return fs.OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// The client's input: the dump's text as the dump program writes it, ahead of its compression
// into the file. A write that finds the client gone (EPIPE) is the load having stopped.
class LoadFeed final : public exec::Writer {
 public:
  explicit LoadFeed(int fd) : pipe_(fd) {}
  Result<std::size_t> Write(std::string_view data) override {
    auto n = pipe_.Write(data);
    if (!n) {
      stopped_ = true;
      return base::Wrap(n.error(), "the load stopped reading the dump");
    }
    return n;
  }
  // The end of the client's input.
  void Close() { (void)pipe_.Close(); }
  bool Stopped() const { return stopped_; }

 private:
  exec::PipeWriter pipe_;
  bool stopped_ = false;
};

// Writes one dump of the backup server, compressed, into `file`, and closes it; `plain`, when
// given, takes the dump's text as it comes.
Error DumpInto(restoreenv::RestoreConfigBase& config, std::unique_ptr<base::File> file,
               const std::set<std::string>& ignore, const std::vector<std::string>& args,
               const std::string& database, int level = Z_DEFAULT_COMPRESSION,
               exec::Writer* plain = nullptr) {
  exec::FileStream stream(*file);
  core::GzipWriter gzip(stream, level, plain);
  Error err = config.BackupDb->Dump(gzip, ignore, args, database, config.LegacyDBRestore);
  // The last blocks and the trailer are written here: a dump whose end did not reach the file (a
  // full dump directory) has failed.
  if (Error close = gzip.Close()) {
    base::LogWarn("compressor close failed: {}", close.Message());
    if (!err) err = close;
  }
  core::CloseFile(file.get());
  return err;
}

std::vector<std::string> OneColumn(core::SqlRows& rows, Error& err) {
  std::vector<std::string> out;
  std::vector<std::string> row;
  while (rows.Next()) {
    if ((err = rows.Scan(row))) return {};
    out.push_back(row[0]);
  }
  return out;
}

// The database and its tables or views after a "--": a tenant may name a table
// "--result-file=..." and the dump program would take it as an option.
void AppendNames(std::vector<std::string>& args, const std::string& database,
                 const std::vector<std::string>& names) {
  args.push_back("--");
  args.push_back(database);
  args.insert(args.end(), names.begin(), names.end());
}

std::string NineDigits() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string out;
  for (int i = 0; i < 9; ++i) out += static_cast<char>('0' + digit(device));
  return out;
}

// The options of a dump of tables: their rows and structure only, with `history` a versioned
// table's history too. The triggers, routines and events come with the definitions
// (DumpDefinitions), made in the target once its tables are in place: none runs in a staging
// database, nor on the rows as they load.
std::vector<std::string> TableDumpOptions(bool history) {
  std::vector<std::string> args = {"--skip-triggers", "--single-transaction"};
  if (history) args.push_back("--dump-history");
  return args;
}

// The options of a dump that DumpDefault loads into a database of the caller's own, which holds
// none of its tables: without a DROP TABLE IF EXISTS before each create, which the server makes
// durable even with nothing to drop (six syncs of its DDL recovery log on MariaDB 10.11).
std::vector<std::string> LoadedDumpOptions(bool history) {
  std::vector<std::string> args = TableDumpOptions(history);
  args.push_back("--skip-add-drop-table");
  return args;
}

// A new dump file of `tables` of `database` with the options `args`; returns its path. A failed
// dump stays in the dump directory.
Result<std::string> DumpTablesInto(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                                   std::vector<std::string> args,
                                   const std::vector<std::string>& tables,
                                   const std::set<std::string>& ignore, const std::string& database,
                                   int level) {
  auto file = CreateNewDumpFile(fs, config, database);
  if (!file) return file.error();
  AppendNames(args, database, tables);
  if (Error err = DumpInto(config, std::move(file->file), ignore, args, database, level)) {
    return err;
  }
  base::LogInfo("Dump of {} successful", database);
  return file->path;
}

Error DumpFailed(const Error& err, const std::string& database) {
  return base::Wrap(err, fmt::format("dumpDatabaseTables of {} failed", database));
}

void RemoveDump(base::FileSystem& fs, const std::string& path) {
  if (Error err = fs.Remove(path)) {
    base::LogWarn("{}", err.Message());
  } else {
    base::LogDebug("{} removed", path);
  }
}

// Loads the compressed table dump `in` into `target`.
Error LoadCompressedDump(restoreenv::RestoreConfigBase& config, exec::Reader& in,
                         const std::string& target) {
  auto gzip = core::GzipReader::Open(in);
  if (!gzip) return gzip.error();
  Error err = config.HostDb->Load(**gzip, target);
  if (Error close = (*gzip)->Close()) base::LogError("reader close failed {}", close.Message());
  return err;
}

// Loads the table dump at `path` into `target` and removes it, loaded or not.
Error LoadTableDump(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                    const std::string& path, const std::string& target) {
  base::ScopeExit remove([&] { RemoveDump(fs, path); });
  auto file = fs.OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) return file.error();
  base::ScopeExit close_file([&file] { core::CloseFile(file->get()); });
  exec::FileStream stream(**file);
  return LoadCompressedDump(config, stream, target);
}

Error DumpFailed(const Error& err, const std::string& database);

// The client's input pipe holds this much: the dump runs ahead while the client waits on its
// server, and the client has text at hand while the dump waits on its own.
constexpr int kLoadPipeBytes = 1 << 20;

// Dumps `tables` of `source` with the options `args` into a new dump file and loads it into
// `target` at the same time: the client reads the dump's text through a pipe as the dump program
// writes it, while the same text is compressed into the file. The file is removed afterwards,
// unless the dump failed; a failed dump ends the client's input there (what it had loaded stays,
// as in a pipe), and its error is the one returned. A load that fails first stops the dump's
// writing.
Error DumpAndLoad(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                  std::vector<std::string> args, const std::vector<std::string>& tables,
                  const std::set<std::string>& ignore, const std::string& source,
                  const std::string& target, int level) {
  auto made = CreateNewDumpFile(fs, config, source);
  if (!made) return DumpFailed(made.error(), source);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int saved = errno;
    core::CloseFile(made->file.get());
    RemoveDump(fs, made->path);
    return base::SystemError("pipe2", "", saved);
  }
  // Only a deeper pipe: at the default depth the pipe works as well.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kLoadPipeBytes);
  exec::PipeReader client_input(fds[0]);
  LoadFeed feed(fds[1]);
  AppendNames(args, source, tables);
  Error dumped;
  std::jthread dumper([&] {
    dumped = DumpInto(config, std::move(made->file), ignore, args, source, level, &feed);
    feed.Close();
  });
  Error loaded = config.HostDb->Load(client_input, target);
  // A dump still writing finds the client gone.
  (void)client_input.Close();
  dumper.join();
  if (dumped && (!loaded || !feed.Stopped())) return DumpFailed(dumped, source);
  RemoveDump(fs, made->path);
  if (!dumped) base::LogInfo("Dump of {} successful", source);
  return loaded;
}

// One table's way from the backup (or the whole list's, when it is not split): one dump, or, for
// a large table with a whole-number primary key, a dump per key range, loaded in key order while
// the next ranges are dumped.
struct TableMove {
  std::vector<std::string> tables;
  std::vector<std::string> ranges;  // "--where" conditions; empty: one dump
  int level = kLoadedAtOnceLevel;   // of the one dump
  bool history = false;             // with --dump-history
};

// Range dumps waiting for their load at most: each is a file in the dump directory.
constexpr std::size_t kRangesAhead = 2;

// Each listed table moves on its own, so that the tables move side by side and each load starts
// once its own dump is whole; an empty list (the whole database) stays one dump.
std::vector<TableMove> PlanTableMoves(core::SqlPool& pool, const std::vector<std::string>& tables,
                                      const std::string& database,
                                      const internal::HistoryDumps& history) {
  if (tables.empty()) {
    if (!history.CarriesWhole()) return {TableMove{tables, {}, kLoadedAtOnceLevel}};
    // The dump program refuses a transaction-precise table with --dump-history.
    std::vector<TableMove> moves = {TableMove{tables, {}, kLoadedAtOnceLevel, true}};
    for (const std::string& t : history.TransactionPrecise()) {
      moves.push_back(TableMove{{t}, {}, kLoadedAtOnceLevel, history.Carries(t)});
    }
    return moves;
  }
  // One query for the sizes of all: a query per table held the first moves back.
  auto sizes = internal::TableSizes(pool, database);
  if (!sizes) base::LogDebug("table sizes unknown: {}", sizes.error().Message());
  std::vector<TableMove> moves;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (sizes) {
      const auto size = sizes->find(tables[i]);
      if (size != sizes->end() && size->second < 2 * range_bytes) {
        moves.push_back(TableMove{{tables[i]}, {}, kSmallTableLevel, history.Carries(tables[i])});
        continue;
      }
    }
    auto ranges = internal::KeyRanges(pool, database, tables[i], range_bytes);
    if (!ranges) {
      base::LogDebug("table {} moves in one dump: {}", tables[i], ranges.error().Message());
    }
    moves.push_back(TableMove{{tables[i]},
                              ranges ? *ranges : std::vector<std::string>(),
                              kLoadedAtOnceLevel,
                              history.Carries(tables[i])});
  }
  return moves;
}

// The options of the dump of range `i`: the first makes the table.
std::vector<std::string> RangeDumpOptions(const TableMove& move, std::size_t i) {
  std::vector<std::string> args = LoadedDumpOptions(move.history);
  if (i > 0) args.push_back("--no-create-info");
  args.push_back("--where=" + move.ranges[i]);
  return args;
}

// Loads each range dump as soon as it and those before it are whole, while a task dumps the
// next ones. A failed dump ends both and is never loaded; a failed load ends the dumping, and
// dumps left unloaded are removed.
Error MoveInRanges(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                   const TableMove& move, const std::set<std::string>& ignore,
                   const std::string& source, const std::string& target) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Result<std::string>> dumped;
  std::size_t loaded = 0;
  bool stop = false;
  std::jthread dumper([&] {
    for (std::size_t i = 0; i < move.ranges.size(); ++i) {
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stop || dumped.size() - loaded < kRangesAhead; });
        if (stop) return;
      }
      auto path = DumpTablesInto(fs, config, RangeDumpOptions(move, i), move.tables, ignore, source,
                                 kLoadedAtOnceLevel);
      std::lock_guard lock(mu);
      const bool failed = !path.ok();
      dumped.push_back(std::move(path));
      changed.notify_all();
      if (failed) return;
    }
  });
  Error err;
  for (std::size_t i = 0; i < move.ranges.size() && !err; ++i) {
    std::string path;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return dumped.size() > i; });
      if (!dumped[i]) {
        err = DumpFailed(dumped[i].error(), source);
        break;
      }
      path = *dumped[i];
    }
    err = LoadTableDump(fs, config, path, target);
    std::lock_guard lock(mu);
    loaded = i + 1;
    changed.notify_all();
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    changed.notify_all();
  }
  dumper.join();
  for (std::size_t i = loaded; i < dumped.size(); ++i) {
    if (dumped[i]) (void)fs.Remove(*dumped[i]);
  }
  return err;
}

}  // namespace

Result<std::set<std::string>> GetBrokenViews(core::SqlPool& pool, const std::string& database) {
  auto rows = pool.Query(nullptr,
                         "SELECT table_name FROM information_schema.tables where table_comment "
                         "like '%invalid%' AND table_rows is NULL AND table_type='VIEW' AND "
                         "table_schema=?;",
                         {database});
  if (!rows) return rows.error();
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  Error err;
  auto names = OneColumn(**rows, err);
  if (err) return err;
  return std::set<std::string>(names.begin(), names.end());
}

bool CheckCanDumpEvents(const std::string& database, core::SqlPool& pool) {
  auto rows =
      pool.Query(nullptr, fmt::format("SHOW EVENTS FROM {};", core::QuoteIdentifier(database)));
  if (!rows) {
    base::LogWarn("show events query failed: {}", rows.error().Message());
    return false;
  }
  core::CloseRows(**rows);
  return true;
}

Error DumpDefinitions(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                      const std::set<std::string>& broken_views, const std::string& database) {
  auto pool = BackupPool(config);
  if (!pool) return pool.error();
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return conn.error();
  auto definitions = internal::ReadDefinitions(**conn, database, broken_views);
  if (!definitions) return definitions.error();
  auto path = DumpPath(config, database, kDefinitionsSuffix);
  if (!path) return path.error();
  auto file = CreateDumpFile(fs, *path);
  if (!file) return file.error();
  Error err = (*file)->Write(internal::EncodeDefinitions(*definitions));
  core::CloseFile(file->get());
  if (err) return base::Wrap(err, "writing the definitions of " + database + " failed");
  base::LogInfo("{} definition(s) of {} read", definitions->size(), database);
  return {};
}

std::size_t TablesMovedAtOnce(restoreenv::RestoreConfigBase& config, std::size_t tables) {
  return internal::ParallelMoves(config, tables);
}

void TEST_SetRangeBytes(std::int64_t bytes) { range_bytes = bytes > 0 ? bytes : kRangeBytes; }

Result<std::string> DumpDatabaseTables(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                                       const std::vector<std::string>& tables,
                                       const std::set<std::string>& ignore,
                                       const std::string& database) {
  auto pool = BackupPool(config);
  if (!pool) return pool.error();
  return DumpTablesInto(fs, config, TableDumpOptions(false), tables, ignore, database,
                        kTablesDumpLevel);
}

Result<std::string> DumpFileName(const std::string& name) {
  std::optional<std::string> encoded = core::TableFileName(name);
  if (!encoded || encoded->empty()) {
    return base::NewError("database name " + base::Quote(name) + " has no file name");
  }
  return *encoded;
}

Result<NewDumpFile> CreateNewDumpFile(base::FileSystem& fs,
                                      const restoreenv::RestoreConfigBase& config,
                                      const std::string& prefix) {
  NewDumpFile made;
  Result<std::unique_ptr<base::File>> file = base::NewError("no dump file");
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto path = DumpPath(config, prefix, NineDigits());
    if (!path) return path.error();
    made.path = *path;
    file = fs.OpenFile(made.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file || !base::Is(file.error(), base::kExist)) break;
  }
  if (!file) return file.error();
  made.file = std::move(*file);
  return made;
}

Error DumpDefault(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                  const std::vector<std::string>& tables, const std::set<std::string>& ignore,
                  const std::string& source, const std::string& target) {
  auto pool = BackupPool(config);
  if (!pool) return DumpFailed(pool.error(), source);
  if (config.HostDb == nullptr) return base::NewError("no host database handle");
  // The whole database's dump leaves its views out: they come with the definitions.
  std::set<std::string> left_out = ignore;
  if (tables.empty()) {
    auto rows = (*pool)->Query(
        nullptr, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA=?", {source});
    if (!rows) return DumpFailed(rows.error(), source);
    Error err;
    std::vector<std::string> views = OneColumn(**rows, err);
    core::CloseRows(**rows);
    if (err) return DumpFailed(err, source);
    left_out.insert(views.begin(), views.end());
  }
  auto history = internal::HistoryDumps::Read(config, **pool, source);
  if (!history) return DumpFailed(history.error(), source);
  const std::vector<TableMove> moves = PlanTableMoves(**pool, tables, source, *history);
  // The whole database's dump with history leaves the transaction-precise tables to their own.
  if (tables.empty() && moves.size() > 1) {
    left_out.insert(history->TransactionPrecise().begin(), history->TransactionPrecise().end());
  }
  return internal::RunJobs(
      internal::ParallelMoves(config, moves.size()), moves.size(), [&](std::size_t i) {
        const TableMove& move = moves[i];
        const std::set<std::string>& leave = move.tables.empty() ? left_out : ignore;
        if (!move.ranges.empty()) return MoveInRanges(fs, config, move, leave, source, target);
        return DumpAndLoad(fs, config, LoadedDumpOptions(move.history), move.tables, leave,
                           source, target, move.level);
      });
}

Error LoadDefinitions(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                      core::SqlConn& conn, const std::string& target, const std::string& source) {
  auto path = DumpPath(config, source, kDefinitionsSuffix);
  if (!path) return path.error();
  auto file = fs.OpenFile(*path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) return base::Wrap(file.error(), "opening the definitions of " + source + " failed");
  auto bytes = base::ReadToEnd(**file);
  core::CloseFile(file->get());
  if (!bytes) return base::Wrap(bytes.error(), "reading the definitions of " + source + " failed");
  auto definitions = internal::DecodeDefinitions(*bytes);
  if (!definitions) return base::Wrap(definitions.error(), *path);
  if (Error made = internal::MakeDefinitions(conn, *definitions, source, target)) return made;
  base::LogInfo("{} definition(s) of {} made", definitions->size(), target);
  return {};
}

}  // namespace agent::dbserver
