#include "agents/dbserver/dump_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/core/db/table_file_name.h"
#include "agents/core/files/file_helpers.h"
#include "agents/core/files/gzip.h"
#include "agents/dbserver/internal/table_moves.h"
#include "agents/exec/cmd.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr int kCreateAttempts = 16;
constexpr char kTriggerWord[] = "TRIGGER";
// A table's dump is loaded as it is written and removed once loaded, so compressing it only
// takes CPU from the load, which sets the pace when the cores are full: the dump of a table known
// to be below twice kRangeBytes is written as gzip's stored blocks (a copy and the CRC). The dumps
// of a table of unknown size, of a whole database, and the key ranges that wait whole on disk for
// their load keep the fastest level, which halves the room they take; on dump text the default
// level took 1.7 times as long for a file 2.5% smaller. The small dumps of views and triggers keep
// the default level.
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

// The options of a dump of tables; the routines and events go with one dump of a database only.
std::vector<std::string> TableDumpOptions(bool routines, bool events) {
  std::vector<std::string> args = {"--triggers"};
  if (routines) args.push_back("--routines");
  args.push_back("--single-transaction");
  if (routines && events) args.push_back("--events");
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
  bool routines;                    // carries the database's routines and events
  std::vector<std::string> ranges;  // "--where" conditions; empty: one dump
  int level = kLoadedAtOnceLevel;   // of the one dump
};

// Range dumps waiting for their load at most: each is a file in the dump directory.
constexpr std::size_t kRangesAhead = 2;

// Each listed table moves on its own, so that the tables move side by side and each load starts
// once its own dump is whole; an empty list (the whole database) stays one dump.
std::vector<TableMove> PlanTableMoves(core::SqlPool& pool, const std::vector<std::string>& tables,
                                      const std::string& database) {
  if (tables.empty()) return {{tables, true, {}}};
  // One query for the sizes of all: a query per table held the first moves back.
  auto sizes = internal::TableSizes(pool, database);
  if (!sizes) base::LogDebug("table sizes unknown: {}", sizes.error().Message());
  std::vector<TableMove> moves;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (sizes) {
      const auto size = sizes->find(tables[i]);
      if (size != sizes->end() && size->second < 2 * range_bytes) {
        moves.push_back({{tables[i]}, i == 0, {}, kSmallTableLevel});
        continue;
      }
    }
    auto ranges = internal::KeyRanges(pool, database, tables[i], range_bytes);
    if (!ranges) {
      base::LogDebug("table {} moves in one dump: {}", tables[i], ranges.error().Message());
    }
    moves.push_back({{tables[i]}, i == 0, ranges ? *ranges : std::vector<std::string>()});
  }
  return moves;
}

// The options of the dump of range `i` of `n`: the first makes the table, the last brings its
// triggers (loaded before the rest of the rows, they would fire on them).
std::vector<std::string> RangeDumpOptions(const TableMove& move, std::size_t i, bool events) {
  std::vector<std::string> args;
  if (i > 0) args.push_back("--no-create-info");
  args.push_back(i + 1 == move.ranges.size() ? "--triggers" : "--skip-triggers");
  if (move.routines && i == 0) {
    args.push_back("--routines");
    if (events) args.push_back("--events");
  }
  args.push_back("--single-transaction");
  args.push_back("--where=" + move.ranges[i]);
  return args;
}

// Loads each range dump as soon as it and those before it are whole, while a task dumps the
// next ones. A failed dump ends both and is never loaded; a failed load ends the dumping, and
// dumps left unloaded are removed.
Error MoveInRanges(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                   const TableMove& move, const std::set<std::string>& ignore, bool events,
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
      auto path = DumpTablesInto(fs, config, RangeDumpOptions(move, i, events), move.tables, ignore,
                                 source, kLoadedAtOnceLevel);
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

Error DumpViews(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                const std::set<std::string>& broken_views, const std::string& database) {
  auto pool = BackupPool(config);
  if (!pool) return pool.error();
  auto rows = (*pool)->Query(
      nullptr, "SELECT TABLE_NAME FROM information_schema.VIEWS where TABLE_SCHEMA=?;", {database});
  if (!rows) return rows.error();
  Error err;
  std::vector<std::string> views = OneColumn(**rows, err);
  core::CloseRows(**rows);
  if (err) return err;
  std::erase_if(views, [&](const std::string& v) { return broken_views.contains(v); });
  if (views.empty()) {
    base::LogInfo("no views tied to {}", database);
    return {};
  }
  auto path = DumpPath(config, database, "_views");
  if (!path) return path.error();
  auto file = CreateDumpFile(fs, *path);
  if (!file) return file.error();
  std::vector<std::string> args;
  if (CheckCanDumpEvents(database, **pool)) args.push_back("--events");
  AppendNames(args, database, views);
  return DumpInto(config, std::move(*file), {}, args, database);
}

Error DumpTriggers(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                   const std::string& database) {
  auto pool = BackupPool(config);
  if (!pool) return pool.error();
  auto rows = (*pool)->Query(nullptr,
                             "SELECT COUNT(*) as TriggerCount FROM information_schema.TRIGGERS "
                             "where TRIGGER_SCHEMA=?;",
                             {database});
  if (!rows) return rows.error();
  Error err;
  std::vector<std::string> count = OneColumn(**rows, err);
  core::CloseRows(**rows);
  if (err) return err;
  if (count.empty() || count[0] == "0") {
    base::LogInfo("no triggers tied to {}", database);
    return {};
  }
  auto path = DumpPath(config, database, "_triggers");
  if (!path) return path.error();
  auto file = CreateDumpFile(fs, *path);
  // Without rows nothing needs locking; LOCK TABLES would fail on a broken view of the database.
  // A table that took the dump route brought its triggers already: each is replaced.
  if (!file) return file.error();
  return DumpInto(
      config, std::move(*file), {},
      {"--triggers", "-t", "-d", "--skip-lock-tables", "--add-drop-trigger", "--", database},
      database);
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
  return DumpTablesInto(fs, config, TableDumpOptions(true, CheckCanDumpEvents(database, **pool)),
                        tables, ignore, database, kTablesDumpLevel);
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
  const bool events = CheckCanDumpEvents(source, **pool);
  const std::vector<TableMove> moves = PlanTableMoves(**pool, tables, source);
  return internal::RunJobs(
      internal::ParallelMoves(config, moves.size()), moves.size(), [&](std::size_t i) {
        const TableMove& move = moves[i];
        if (!move.ranges.empty()) {
          return MoveInRanges(fs, config, move, ignore, events, source, target);
        }
        return DumpAndLoad(fs, config, TableDumpOptions(move.routines, events), move.tables, ignore,
                           source, target, move.level);
      });
}

Error DumpAndLoadRoutines(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                          const std::string& source, const std::string& target) {
  auto pool = BackupPool(config);
  if (!pool) return DumpFailed(pool.error(), source);
  if (config.HostDb == nullptr) return base::NewError("no host database handle");
  // No rows, so nothing to lock: LOCK TABLES would fail on a broken view of the database.
  std::vector<std::string> args = {"--no-create-info", "--no-data", "--skip-triggers",
                                   "--skip-lock-tables", "--routines"};
  if (CheckCanDumpEvents(source, **pool)) args.push_back("--events");
  return DumpAndLoad(fs, config, args, {}, {}, source, target, kSmallTableLevel);
}

std::string RenameTriggersInLine(std::string_view line, const std::string& target) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t word = line.find(kTriggerWord, from);
    if (word == std::string_view::npos) break;
    std::size_t at = word + sizeof kTriggerWord - 1;
    const std::size_t blanks = at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' ||
                                line[at] == '\f' || line[at] == '\v')) {
      ++at;
    }
    const std::size_t close = at < line.size() && line[at] == '`' && at > blanks
                                  ? line.find('`', at + 2)
                                  : std::string_view::npos;
    if (close == std::string_view::npos) {
      out.append(line.substr(from, at - from));
      from = at;
      continue;
    }
    // The name keeps its own quoting; the target becomes a second identifier in front.
    out.append(line.substr(from, word - from));
    out += "TRIGGER " + core::QuoteIdentifier(target) + ".";
    out.append(line.substr(at, close + 1 - at));
    from = close + 1;
  }
  out.append(line.substr(from));
  return out;
}

TriggerRenamer::TriggerRenamer(exec::Reader& in, std::string target)
    : pipe_(std::make_shared<base::MemoryPipe>()) {
  task_ = std::thread([pipe = pipe_, &in, target = std::move(target)] {
    std::string pending;
    std::array<char, 64 * 1024> buf;
    auto emit = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string text = RenameTriggersInLine(line, target) + "\n";
      if (auto written = pipe->Write(text); !written) {
        base::LogError("write to pipe failed: {}", written.error().Message());
        return false;
      }
      return true;
    };
    Error read_err;
    for (;;) {
      auto n = in.Read(buf);
      if (!n) {
        read_err = n.error();
        break;
      }
      if (*n == 0) {
        if (!pending.empty()) (void)emit(pending);
        break;
      }
      pending.append(buf.data(), *n);
      std::size_t start = 0;
      bool ok = true;
      for (std::size_t end; ok && (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        ok = emit(std::string_view(pending).substr(start, end - start));
      }
      if (!ok) break;
      pending.erase(0, start);
    }
    pipe->CloseWrite(read_err);
  });
}

TriggerRenamer::~TriggerRenamer() { Close(); }

Result<std::size_t> TriggerRenamer::Read(std::span<char> buf) { return pipe_->Read(buf); }

void TriggerRenamer::Close() {
  pipe_->CloseRead();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<TriggerRenamer> RenameTriggersInDump(exec::Reader& in, const std::string& target) {
  return std::make_unique<TriggerRenamer>(in, target);
}

Error LoadFile(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
               const std::string& target, const std::string& source, const std::string& kind) {
  auto path = DumpPath(config, source, "_" + kind);
  if (!path) return path.error();
  auto file = fs.OpenFile(*path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) {
    if (base::Is(file.error(), base::kNotExist)) {
      base::LogWarn("No {} dump file found for {}", kind, target);
      return {};
    }
    return base::Wrap(file.error(), fmt::format("failed to open {} dump file", kind));
  }
  base::ScopeExit close_file([&file] { core::CloseFile(file->get()); });
  exec::FileStream stream(**file);
  auto gzip = core::GzipReader::Open(stream);
  if (!gzip) return base::Wrap(gzip.error(), "conversion of file to dump reader failed");
  base::ScopeExit close_gzip([&gzip] {
    if (Error err = (*gzip)->Close()) base::LogError("reader close failed {}", err.Message());
  });
  Error err;
  if (target != source && kind == kTriggersKind) {
    TriggerRenamer renamed(**gzip, target);
    err = config.HostDb->Load(renamed, target);
  } else {
    err = config.HostDb->Load(**gzip, target);
  }
  if (err) return err;
  base::LogInfo("{} {} loaded", target, kind);
  return {};
}

Error LoadViewsAndTriggers(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                           const std::string& target, const std::string& source) {
  if (Error err = LoadFile(fs, config, target, source, kViewsKind)) return err;
  return LoadFile(fs, config, target, source, kTriggersKind);
}

}  // namespace agent::dbserver
