// The SQLite access layer next to SQLite's C API on the same file and PRAGMAs: a million inserts
// into the ranked storage's items table in one transaction through a kept command, and a scan of
// the million rows through a query result (target: within 1.1× of the C API). Also the mirror's
// CopyToPlace of a 256 MiB database into a place over a directory host archive, next to `cp` of
// the same file.
//   sqlite_layer_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "plugin/session/archive_place_over_archive.h"
#include "plugin/session/testing/directory_host_archive.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace {

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kMirrorBytes = std::int64_t{256} << 20;

const std::string& Directory() { return ScratchDirectoryWithAppTemp("tarvo_sqlite_bench"); }

class DefaultVfs : public Data::Sqlite::Vfs {
 public:
  sqlite3_vfs* GetSqliteVfs() override { return sqlite3_vfs_find(nullptr); }
};

std::string FreshPath(const char* name) {
  const std::string path = Directory() + "/" + name;
  unlink(path.c_str());
  return path;
}

std::unique_ptr<Data::Database> OpenLayer(const std::string& path) {
  auto database = Data::OpenSqliteDatabaseForWriting(std::u16string(path.begin(), path.end()),
                                                     std::make_shared<DefaultVfs>());
  AppBackup::RankedSchema::CreateItemTables(*database);
  return database;
}

void LayerInsert(benchmark::State& state, Data::Connection& connection) {
  auto insert = connection.CreateCommand(
      u"INSERT INTO items (rank, type, backupTime, name) VALUES (?, ?, ?, ?)");
  connection.BeginTransaction();
  for (std::int64_t row = 0; row < kRows; ++row) {
    insert->ResetAll();
    insert->BindInt32(1, 1);
    insert->BindInt32(2, static_cast<std::int32_t>(row % 7));
    insert->BindInt64(3, row);
    insert->BindString(4, u"item name");
    insert->ExecuteNonQuery();
  }
  connection.Commit();
  benchmark::DoNotOptimize(state.iterations());
}

void LayerInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto database = OpenLayer(FreshPath("layer.sqlite"));
    state.ResumeTiming();
    LayerInsert(state, *database->GetConnection());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(LayerInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = OpenRawSqlite(path);
  RawExec(db,
          "CREATE TABLE IF NOT EXISTS main.items (itemId INTEGER PRIMARY KEY AUTOINCREMENT,rank "
          "INTEGER NOT NULL,type INTEGER NOT NULL,backupTime INTEGER NOT NULL,name TEXT NOT NULL)");
  return db;
}

void RawInserts(benchmark::State& state) {
  static const char16_t kName[] = u"item name";
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = OpenRaw(FreshPath("raw.sqlite"));
    state.ResumeTiming();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items (rank, type, backupTime, name) VALUES (?, ?, ?, ?)",
                       -1, &insert, nullptr);
    RawExec(db, "BEGIN TRANSACTION");
    for (std::int64_t row = 0; row < kRows; ++row) {
      sqlite3_reset(insert);
      sqlite3_clear_bindings(insert);
      sqlite3_bind_int(insert, 1, 1);
      sqlite3_bind_int(insert, 2, static_cast<int>(row % 7));
      sqlite3_bind_int64(insert, 3, row);
      sqlite3_bind_text16(insert, 4, kName, sizeof kName - 2, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    RawExec(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(RawInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The table both scans read, filled once.
const std::string& ScanPath() {
  static const std::string path = [] {
    const std::string made = FreshPath("scan.sqlite");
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
  auto database = OpenLayer(ScanPath());
  auto query = database->GetConnection()->CreateCommand(
      u"SELECT itemId, rank, type, backupTime, name FROM items");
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
BENCHMARK(LayerScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawScan(benchmark::State& state) {
  sqlite3* db = OpenRaw(ScanPath());
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT itemId, rank, type, backupTime, name FROM items", -1, &query,
                     nullptr);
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
BENCHMARK(RawScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 256 MiB database file made through the mirroring VFS, then copied to the place.
void MirrorCopyToPlace(benchmark::State& state) {
  const std::string archive = Directory() + "/archive";
  mkdir(archive.c_str(), 0700);
  session_testing::DirectoryHostArchive host(archive);
  std::shared_ptr<AppBackup::ArchivePlace> place =
      AppBackup::CreateArchivePlaceOverArchive(&host, u"bench");
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<AppBackup::FileMirroringEngine> engine =
        AppBackup::CreateDatabaseMirroringEngine(place);
    std::shared_ptr<Data::Sqlite::Vfs> vfs = AppBackup::CreateVfsOverMirroringEngine(engine);
    {
      auto database = Data::OpenSqliteDatabaseForWriting(u"big.sqlite", vfs);
      Data::ExecuteSqlNonQuery(database->GetConnection(), u"CREATE TABLE IF NOT EXISTS b (v)");
      Data::ExecuteSqlNonQuery(database->GetConnection(),
                               u"INSERT INTO b VALUES (zeroblob(268435456))");
    }
    state.ResumeTiming();
    engine->CopyToPlace();
    state.PauseTiming();
    vfs.reset();
    engine.reset();
    unlink((archive + "/big.sqlite").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kMirrorBytes);
}
BENCHMARK(MirrorCopyToPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

void CpCopy(benchmark::State& state) {
  const std::string source = Directory() + "/cp_source";
  const std::string target = Directory() + "/cp_target";
  if (access(source.c_str(), F_OK) != 0 &&
      std::system(("dd status=none bs=1M count=256 if=/dev/zero of=" + source).c_str()) != 0) {
    return state.SkipWithError("dd failed");
  }
  for (auto _ : state) {
    if (std::system(("cp " + source + " " + target).c_str()) != 0) {
      return state.SkipWithError("cp failed");
    }
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kMirrorBytes);
}
BENCHMARK(CpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"LayerInserts", "RawInserts", 1.1}, {"LayerScan", "RawScan", 1.1},
                     {"MirrorCopyToPlace", "CpCopy"});
