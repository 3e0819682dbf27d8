// The SQLite access layer next to SQLite's C API doing the same work on a plain file, with the
// same PRAGMAs and the same statements compiled once and bound per row: a million inserts into the
// ranked storage's items table in one transaction through the VFS over mirrors (the storages'
// writing road), and a scan of a million rows through the VFS over an archive place (their reading
// road), each within 1.1× of the C API. Both sides of these two are bound by the CPU alone (no
// sync, the files in the page cache): they are timed on the CPU, which the load of a shared
// machine moves far less than the real time shown beside it. Also the mirror's copy back of a 256
// MiB database into the shadow entry of a writing place over a directory host archive, flushed,
// until the engine is gone (the mirror's pages freed), next to `cp` of the same file then `sync`
// of the copy (target 1.2×); and the same copy back with the commit that switches the shadow over
// the live entry, which writes the data a second time (target 2×); beside them the same steps as
// bare system calls on plain files, the floor of the host archive's interface.
//   sqlite_layer_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"

namespace {

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kMirrorBytes = std::int64_t{256} << 20;

// The ranked storage's items table, as both sides create it.
constexpr char kItemsTable[] =
    "CREATE TABLE IF NOT EXISTS main.items (itemId INTEGER PRIMARY KEY AUTOINCREMENT,rank INTEGER "
    "NOT NULL,type INTEGER NOT NULL,backupTime INTEGER NOT NULL,name TEXT NOT NULL)";
constexpr char kInsert[] = "INSERT INTO items (rank, type, backupTime, name) VALUES (?, ?, ?, ?)";
constexpr char kSelect[] = "SELECT itemId, rank, type, backupTime, name FROM items";
constexpr char16_t kName[] = u"item name";

std::u16string Utf16(const char* ascii) {
  return std::u16string(ascii, ascii + std::strlen(ascii));
}

const std::string& Directory() { return ScratchDirectoryWithAppTemp("tarvo_sqlite_bench"); }

// The host archive's directory: the scan's database and the copy back's entries.
const std::string& ArchiveDirectory() {
  static const std::string path = [] {
    const std::string made = Directory() + "/archive";
    if (mkdir(made.c_str(), 0700) != 0) std::abort();
    return made;
  }();
  return path;
}

std::string FreshPath(const char* name) {
  const std::string path = Directory() + "/" + name;
  unlink(path.c_str());
  return path;
}

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = OpenRawSqlite(path);
  RawExec(db, kItemsTable);
  return db;
}

// One save's SQLite work: a database on a fresh local mirror, through the mirroring VFS. The
// writing place replaces only the storage's databases, so the benchmarks' go by their names.
struct LayerMirror {
  LayerMirror()
      : host(ArchiveDirectory()),
        engine(AppBackup::CreateDatabaseMirroringEngine(
            AppBackup::CreateWritingArchivePlaceOverArchive(&host, u"bench"))),
        database(Data::OpenSqliteDatabaseForWriting(
            u"bunch_1_rank_1_meta.sqlite", AppBackup::CreateVfsOverMirroringEngine(engine))) {
    Data::ExecuteSqlNonQuery(database->GetConnection(), Utf16(kItemsTable));
  }

  session_testing::DirectoryHostArchive host;
  std::shared_ptr<AppBackup::FileMirroringEngine> engine;
  std::unique_ptr<Data::Database> database;
};

void LayerInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mirror = std::make_unique<LayerMirror>();
    state.ResumeTiming();
    const std::shared_ptr<Data::Connection> connection = mirror->database->GetConnection();
    const std::unique_ptr<Data::Command> insert = connection->CreateCommand(Utf16(kInsert));
    connection->BeginTransaction();
    for (std::int64_t row = 0; row < kRows; ++row) {
      insert->BindInt32(1, 1);
      insert->BindInt32(2, static_cast<std::int32_t>(row % 7));
      insert->BindInt64(3, row);
      insert->BindString(4, kName);
      insert->ExecuteNonQuery();
    }
    connection->Commit();
    state.PauseTiming();
    mirror.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(LayerInserts)->Unit(benchmark::kMillisecond);

void RawInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = OpenRaw(FreshPath("raw.sqlite"));
    state.ResumeTiming();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) != SQLITE_OK) std::abort();
    RawExec(db, "BEGIN TRANSACTION");
    for (std::int64_t row = 0; row < kRows; ++row) {
      sqlite3_bind_int(insert, 1, 1);
      sqlite3_bind_int(insert, 2, static_cast<int>(row % 7));
      sqlite3_bind_int64(insert, 3, row);
      sqlite3_bind_text16(insert, 4, kName, sizeof kName - sizeof kName[0], SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    RawExec(db, "COMMIT");
    sqlite3_finalize(insert);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(RawInserts)->Unit(benchmark::kMillisecond);

// The database both scans read, an entry of the host archive, filled once.
const std::string& ScanPath() {
  static const std::string path = [] {
    const std::string made = ArchiveDirectory() + "/scan.sqlite";
    sqlite3* db = OpenRaw(made);
    RawExec(db, "BEGIN");
    RawExec(
        db,
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
        "INSERT INTO items (rank, type, backupTime, name) SELECT 1, x % 7, x, 'item name' FROM n");
    RawExec(db, "COMMIT");
    sqlite3_close(db);
    return made;
  }();
  return path;
}

void LayerScan(benchmark::State& state) {
  ScanPath();
  session_testing::DirectoryHostArchive host(ArchiveDirectory());
  auto database = Data::OpenSqliteDatabaseForReading(
      u"scan.sqlite",
      AppBackup::CreateVfsOverPlace(AppBackup::CreateArchivePlaceOverArchive(&host, u"bench")));
  const std::unique_ptr<Data::Command> query =
      database->GetConnection()->CreateCommand(Utf16(kSelect));
  for (auto _ : state) {
    query->ResetAll();
    std::int64_t sum = 0;
    for (auto rows = query->ExecuteQuery(); rows->IsValid(); rows->MoveNext()) {
      sum += rows->GetInt64(0) + rows->GetInt32(2) + rows->GetInt64(3);
      benchmark::DoNotOptimize(rows->GetString(4));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(LayerScan)->Unit(benchmark::kMillisecond);

void RawScan(benchmark::State& state) {
  sqlite3* db = OpenRaw(ScanPath());
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, kSelect, -1, &query, nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    sqlite3_reset(query);
    std::int64_t sum = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
      sum += sqlite3_column_int64(query, 0) + sqlite3_column_int(query, 2) +
             sqlite3_column_int64(query, 3);
      benchmark::DoNotOptimize(
          std::u16string(static_cast<const char16_t*>(sqlite3_column_text16(query, 4))));
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(RawScan)->Unit(benchmark::kMillisecond);

// A 256 MiB database made through the mirroring VFS of a writing place, left to copy back.
struct BigMirror {
  BigMirror()
      : host(ArchiveDirectory()),
        place(AppBackup::CreateWritingArchivePlaceOverArchive(&host, u"bench")),
        engine(AppBackup::CreateDatabaseMirroringEngine(place)) {
    auto database = Data::OpenSqliteDatabaseForWriting(
        u"metadata.sqlite", AppBackup::CreateVfsOverMirroringEngine(engine));
    Data::ExecuteSqlNonQuery(database->GetConnection(), u"CREATE TABLE IF NOT EXISTS b (v)");
    Data::ExecuteSqlNonQuery(database->GetConnection(),
                             u"INSERT INTO b VALUES (zeroblob(268435456))");
  }

  session_testing::DirectoryHostArchive host;
  std::shared_ptr<AppBackup::ArchivePlace> place;
  std::shared_ptr<AppBackup::FileMirroringEngine> engine;
};

// `commit`: also switch the shadow over the live entry, as the session's commit does.
void CopyBack(benchmark::State& state, bool commit) {
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh archive each round: its list of databases would hold the removed one lost.
    for (const char* entry :
         {"/metadata.sqlite", "/metadata.sqlite.tarvo-new", "/tarvo-databases.list"}) {
      unlink((ArchiveDirectory() + entry).c_str());
    }
    auto mirror = std::make_unique<BigMirror>();
    state.ResumeTiming();
    mirror->engine->CopyToPlace();
    if (commit) mirror->place->Commit({}, true);
    // Until the engine is gone: the copied mirror's pages go on a thread of its own, beside the
    // commit, and the engine waits for them at its end.
    mirror.reset();
  }
  state.SetBytesProcessed(state.iterations() * kMirrorBytes);
}
// Three copies a round: a single flush of 256 MiB varies by half on a shared disk, which says
// nothing of either side.
constexpr int kCopiesPerRound = 3;

void MirrorCopyToPlace(benchmark::State& state) { CopyBack(state, false); }
BENCHMARK(MirrorCopyToPlace)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kCopiesPerRound);
void MirrorCopyAndCommit(benchmark::State& state) { CopyBack(state, true); }
BENCHMARK(MirrorCopyAndCommit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kCopiesPerRound);

// `cp` of the same bytes, then `sync` of the copy alone: as durable as the flushed copy back. Each
// round copies a source just written, as SQLite leaves its mirror: in the page cache, not yet
// written back.
void CpSync(benchmark::State& state) {
  const std::string source = Directory() + "/cp_source";
  const std::string target = Directory() + "/cp_target";
  for (auto _ : state) {
    state.PauseTiming();
    unlink(target.c_str());
    if (std::system(("dd status=none bs=1M count=256 if=/dev/zero of=" + source).c_str()) != 0) {
      return state.SkipWithError("dd failed");
    }
    state.ResumeTiming();
    if (std::system(("cp " + source + " " + target + " && sync " + target).c_str()) != 0) {
      return state.SkipWithError("cp or sync failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kMirrorBytes);
}
BENCHMARK(CpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kCopiesPerRound);

void Require(bool done) {
  if (!done) std::abort();
}

// `from` from its start to its end into `to`, 256 KiB at a time, as the copy back and the switch
// copy.
void CopyWhole(int from, int to, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    Require(got >= 0);
    if (got == 0) return;
    Require(write(to, buffer.data(), got) == got);
  }
}

// The copy back and the switch as their system calls alone, on plain files beside the host
// archive's: the mirror as SQLite leaves it (written a 4 KiB page at a time, never written back)
// copied into the shadow, flushed and removed; the shadow read back, the record written and
// flushed, the shadow copied over the live entry and flushed, the record cleared and flushed, the
// shadow emptied. No digest, no token check, no thread: the floor of the host archive's interface,
// which has no rename, under the commit's order.
void BareCopyAndSwitch(benchmark::State& state) {
  const std::string mirror = Directory() + "/bare_mirror";
  const std::string shadow = ArchiveDirectory() + "/bare.tarvo-new";
  const std::string live = ArchiveDirectory() + "/bare";
  const std::string record = ArchiveDirectory() + "/bare.record";
  std::vector<char> buffer(1 << 18);
  const std::vector<char> page(4096);
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& entry : {live, shadow, record}) unlink(entry.c_str());
    int file = open(mirror.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(file >= 0);
    for (off_t at = 0; at < kMirrorBytes; at += 4096) {
      Require(pwrite(file, page.data(), page.size(), at) == 4096);
    }
    close(file);
    state.ResumeTiming();
    const int source = open(mirror.c_str(), O_RDONLY | O_CLOEXEC);
    file = open(shadow.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Require(source >= 0 && file >= 0);
    CopyWhole(source, file, buffer);
    Require(fsync(file) == 0);
    close(file);
    close(source);
    Require(unlink(mirror.c_str()) == 0);
    file = open(shadow.c_str(), O_RDONLY | O_CLOEXEC);
    while (read(file, buffer.data(), buffer.size()) > 0) {
    }
    close(file);
    const int noted = open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Require(noted >= 0 && write(noted, "record", 6) == 6 && fsync(noted) == 0);
    const int copied = open(shadow.c_str(), O_RDWR | O_CLOEXEC);
    file = open(live.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Require(copied >= 0 && file >= 0);
    CopyWhole(copied, file, buffer);
    Require(fsync(file) == 0);
    close(file);
    Require(ftruncate(noted, 0) == 0 && fsync(noted) == 0);
    close(noted);
    Require(ftruncate(copied, 0) == 0);
    close(copied);
  }
  state.SetBytesProcessed(state.iterations() * kMirrorBytes);
}
BENCHMARK(BareCopyAndSwitch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kCopiesPerRound);

}  // namespace

TARVO_BENCHMARK_MAIN({"LayerInserts", "RawInserts", 1.1}, {"LayerScan", "RawScan", 1.1},
                     {"MirrorCopyToPlace", "CpSync", 1.2}, {"MirrorCopyAndCommit", "CpSync", 2.0},
                     {"BareCopyAndSwitch", "CpSync"}, {"MirrorCopyAndCommit", "BareCopyAndSwitch"});
