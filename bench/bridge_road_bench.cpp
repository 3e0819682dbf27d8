// The in-process backup road: a 10,000-account cPanel-shaped tree (100,002 items: the session
// item, the panel, per account the account, three groups and six members) written through the
// session factory, the client session, the local bridge and the write session into the ranked
// storage of a directory host archive, until `Close` has committed it; next to SQLite's C API
// inserting the same rows (an item row and its properties as attribute rows) into one database
// in transactions of 1,000 items.
//
// Then the deletable versions of a ranked place with 1,000 backups in 100 bunches (999 of them
// asked for, so one bunch is left out) through the bridge's chain resolution, next to one
// set-based SQL query over the same writer database.
//   bridge_road_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "plugin/bridge/archive_session_factory.h"
#include "plugin/bridge/local_session_bridge.h"
#include "plugin/bridge/standard_storage_factory.h"
#include "plugin/bridge/testing/panel_tree.h"
#include "plugin/bridge/testing/shared_place_access.h"
#include "plugin/session/testing/directory_host_archive.h"
#include "plugin/session/testing/test_places.h"

namespace {

constexpr int kAccounts = 10'000;
constexpr int kItemsPerTransaction = 1'000;
constexpr int kBunches = 100;
constexpr int kBackupsPerBunch = 10;

std::string FreshDirectory(const char* name) {
  const std::string path = ScratchDirectoryWithAppTemp("tarvo_bridge_road_bench") + "/" + name;
  std::system(("rm -rf --one-file-system " + path).c_str());
  mkdir(path.c_str(), 0700);
  return path;
}

AppBackup::ArchiveSessionOptions RoadOptions() {
  AppBackup::ArchiveSessionOptions options;
  options.ArchiveVersion = 8;
  return options;
}

void BM_InProcessRoad(benchmark::State& state) {
  int items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session_testing::DirectoryHostArchive host(FreshDirectory("road"));
    Common::Guid backup_id;
    GenerateGuid(backup_id, kRandomGuid);
    state.ResumeTiming();
    auto factory = AppBackup::CreateArchiveSessionFactory(nullptr, &host, u"ARCHIVE");
    auto session = factory->CreateSessionOpener(RoadOptions())->OpenArchiveSession(1);
    auto root = session->CreateItemWriter(u"SqliteRanked", nullptr);
    items = AppBackup::testing::WritePanelTree(*root, 1000, kAccounts, backup_id);
    root->Close();
    session->Close();
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_InProcessRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The peer's rows: what each item of the tree holds, written as the tree is walked.
struct RawRows {
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* attribute = nullptr;
  int pending = 0;
  sqlite3* db = nullptr;

  std::int64_t Item(std::int64_t parent, const std::string& name, int type, int rank) {
    sqlite3_bind_int64(item, 1, parent);
    sqlite3_bind_text(item, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(item, 3, type);
    sqlite3_bind_int(item, 4, rank);
    if (sqlite3_step(item) != SQLITE_DONE) std::abort();
    sqlite3_reset(item);
    if (++pending == kItemsPerTransaction) {
      RawExec(db, "COMMIT; BEGIN");
      pending = 0;
    }
    return sqlite3_last_insert_rowid(db);
  }
  void Attribute(std::int64_t id, const char* name, const std::string& value) {
    sqlite3_bind_int64(attribute, 1, id);
    sqlite3_bind_text(attribute, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_blob(attribute, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(attribute) != SQLITE_DONE) std::abort();
    sqlite3_reset(attribute);
  }
};

void BM_RawSqliteRows(benchmark::State& state) {
  int items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = FreshDirectory("raw");
    state.ResumeTiming();
    RawRows rows;
    rows.db = OpenRawSqlite(directory + "/raw.sqlite");
    RawExec(rows.db,
            "CREATE TABLE items (itemId INTEGER PRIMARY KEY, parent INTEGER, name TEXT NOT NULL, "
            "type INTEGER NOT NULL, rank INTEGER NOT NULL);"
            "CREATE TABLE attributes (itemId INTEGER NOT NULL, name TEXT NOT NULL, value BLOB);"
            "CREATE INDEX attributes_index ON attributes (itemId)");
    sqlite3_prepare_v2(rows.db, "INSERT INTO items (parent, name, type, rank) VALUES (?,?,?,?)", -1,
                       &rows.item, nullptr);
    sqlite3_prepare_v2(rows.db, "INSERT INTO attributes VALUES (?,?,?)", -1, &rows.attribute,
                       nullptr);
    RawExec(rows.db, "BEGIN");
    const std::int64_t session = rows.Item(0, "Session", 0x80000001, 0);
    rows.Attribute(session, "ArchiveSessionInfo", std::string(64, 's'));
    rows.Attribute(session, "BackupId", std::string(16, 'b'));
    rows.Attribute(session, "BackupTime", "1000");
    rows.Attribute(session, "ItemType", "2147483649");
    const std::int64_t panel = rows.Item(session, "cPanel", 2, 1);
    rows.Attribute(panel, "FullPath", "/home/metadata.json");
    rows.Attribute(panel, "Instance", "cPanel");
    rows.Attribute(panel, "JSON", "{\"accounts\":[]}");
    items = 2;
    for (int a = 0; a < kAccounts; ++a) {
      const std::string name = "user" + std::to_string(a);
      const std::int64_t account = rows.Item(panel, name, 3, 2);
      rows.Attribute(account, "name", name);
      rows.Attribute(account, "index", std::to_string(a));
      for (const char* group : {"Databases", "Emails", "Websites"}) {
        const std::int64_t members = rows.Item(account, group, 4, 3);
        for (int m = 0; m < 2; ++m) {
          const std::int64_t member = rows.Item(members, name + "_" + std::to_string(m), 5, 3);
          rows.Attribute(member, "size", std::to_string(m + 1));
        }
      }
      items += AppBackup::testing::kPanelItemsPerAccount;
    }
    RawExec(rows.db, "COMMIT");
    sqlite3_finalize(rows.item);
    sqlite3_finalize(rows.attribute);
    sqlite3_close(rows.db);
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_RawSqliteRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A ranked place of `kBunches` bunches of `kBackupsPerBunch` backups each (session items only),
// made once; backup times 1 to 1,000 in bunch order.
struct DeletionPlace {
  DeletionPlace()
      : host(FreshDirectory("deletion")),
        accessors(std::make_shared<AppBackup::testing::SharedPlaceAccessorFactory>(
            std::make_shared<session_testing::Layout2TestPlace>(host))) {
    std::int64_t time = 0;
    for (int bunch = 0; bunch < kBunches; ++bunch) {
      auto session = AppBackup::OpenLocalArchiveSession(
          accessors, AppBackup::CreateStandardStorageFactory(), u"archive", 3, RoadOptions(),
          AppBackup::CreateStandardCanceller(), nullptr);
      auto root = session->CreateItemWriter(u"SqliteRanked", nullptr);
      for (int b = 0; b < kBackupsPerBunch; ++b) {
        ++time;
        auto item = root->CreateChild(
            0, AppBackup::ItemUid{u"Session", AppBackup::testing::kSessionItemType, time});
        item->WriteProperties(
            0, AppBackup::testing::PanelProps({{"BackupTime", static_cast<std::uint64_t>(time)}}));
        item->Close();
      }
      root->Close();
      session->Close();
    }
  }

  session_testing::DirectoryHostArchive host;
  std::shared_ptr<AppBackup::testing::SharedPlaceAccessorFactory> accessors;
};

DeletionPlace& SharedDeletionPlace() {
  static DeletionPlace place;
  return place;
}

// Every backup but the last: its bunch cannot go.
std::set<std::uint64_t> RequestedVersions() {
  std::set<std::uint64_t> versions;
  for (std::uint64_t v = 1; v < kBunches * kBackupsPerBunch; ++v) versions.insert(v);
  return versions;
}

void BM_ResolveDeletableChains(benchmark::State& state) {
  DeletionPlace& place = SharedDeletionPlace();
  auto bridge = AppBackup::CreateLocalArchiveSessionBridge(
      AppBackup::CreateTrivialArchivePlaceAccessEnvironment(
          place.accessors, AppBackup::CreateStandardStorageFactory()),
      nullptr);
  AppBackup::ArchiveSessionOptions options = RoadOptions();
  bridge->Open(u"archive", 0, options);
  const std::set<std::uint64_t> versions = RequestedVersions();
  std::size_t chains = 0;
  for (auto _ : state) chains = bridge->GetDeletableVersions(versions).size();
  bridge->Close(false);
  if (chains != kBunches - 1) state.SkipWithError("unexpected chain count");
  state.SetItemsProcessed(state.iterations() * versions.size());
}
BENCHMARK(BM_ResolveDeletableChains)->Unit(benchmark::kMillisecond);

// The same answer from the writer database in one statement: the bunches whose every session
// item's time is requested.
void BM_SetBasedDeletableQuery(benchmark::State& state) {
  DeletionPlace& place = SharedDeletionPlace();
  sqlite3* db = OpenRawSqlite(place.host.PathOf("bunch_100_rank_0_meta.sqlite"));
  const std::set<std::uint64_t> versions = RequestedVersions();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* query = nullptr;
  RawExec(db, "CREATE TEMP TABLE requested (t INTEGER PRIMARY KEY)");
  sqlite3_prepare_v2(db, "INSERT INTO requested VALUES (?)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT b.bunchId FROM bunches b JOIN items i ON i.rank = 0 AND "
                     "i.backupTime BETWEEN b.firstTime AND b.lastTime GROUP BY b.bunchId "
                     "HAVING count(*) = sum(i.backupTime IN (SELECT t FROM requested))",
                     -1, &query, nullptr);
  std::size_t chains = 0;
  for (auto _ : state) {
    RawExec(db, "BEGIN; DELETE FROM requested");
    for (const std::uint64_t v : versions) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(v));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    chains = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++chains;
    sqlite3_reset(query);
    RawExec(db, "COMMIT");
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (chains != kBunches - 1) state.SkipWithError("unexpected chain count");
  state.SetItemsProcessed(state.iterations() * versions.size());
}
BENCHMARK(BM_SetBasedDeletableQuery)->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_InProcessRoad", "BM_RawSqliteRows"},
                     {"BM_ResolveDeletableChains", "BM_SetBasedDeletableQuery"});
