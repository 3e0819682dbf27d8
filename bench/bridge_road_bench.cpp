// The in-process backup road: a 10,000-account cPanel-shaped tree (100,002 items: the session
// item, the panel, per account the account, three groups and six members) written through the
// session factory, the client session, the local bridge and the write session into the ranked
// storage of a directory host archive, until `Close` has committed it; next to SQLite's C API
// writing the same rows into the same tables of the same four database files, in transactions of
// 1,000 items, each file synced at the end.
//
// Then the deletable versions of a ranked place with 1,000 backups in 100 bunches (999 of them
// asked for, so one bunch is left out) through the bridge's chain resolution, next to one
// set-based SQL query over the same writer database.
//   bridge_road_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/raw_sqlite.h"
#include "bench/scratch_directory.h"
#include "plugin/bridge/local_session_bridge.h"
#include "plugin/bridge/testing/panel_tree.h"
#include "plugin/bridge/testing/shared_place_access.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/session/archive_session_factory.h"
#include "plugin/session/standard_storage_factory.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace {

constexpr int kAccounts = 10'000;
constexpr int kItemsPerTransaction = 1'000;
constexpr int kBunches = 100;
constexpr int kBackupsPerBunch = 10;

std::string FreshDirectory(const char* name) {
  const std::string path = ScratchDirectoryWithAppTemp("tarvo_bridge_road_bench") + "/" + name;
  // A run on what an earlier one left would measure something else.
  if (std::system(("rm -rf --one-file-system " + path).c_str()) != 0) std::abort();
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

// The peer: the rows the ranked storage keeps for the tree, in its tables, through SQLite's C API
// on one connection in transactions of 1,000 items. The session item goes to the writer database,
// every other item to the rank database of its rank (1 to 3), each with its children row in its
// own database and its parent's rank list; every attribute row lies in rank 1's database (the
// session item's in the writer database) with the item's attribute rank list. Each file is synced
// at the end, as the storage's save syncs what it puts into the place.
class RankedRows {
 public:
  struct Item {
    std::int64_t id = 0;
    int database = 0;
    int child_databases = 0;  // bit per database a child lies in
  };

  explicit RankedRows(const std::string& directory) {
    paths_.push_back(directory + "/metadata.sqlite");
    db_ = OpenRawSqlite(paths_.back());
    std::string schema = "PRAGMA main.locking_mode=EXCLUSIVE;";
    for (int rank = 1; rank <= 3; ++rank) {
      const std::string name = "r" + std::to_string(rank);
      paths_.push_back(directory + "/rank_" + std::to_string(rank) + "_meta.sqlite");
      schema += "ATTACH '" + paths_.back() + "' AS " + name + ";PRAGMA " + name +
                ".journal_mode=MEMORY;PRAGMA " + name + ".synchronous=OFF;PRAGMA " + name +
                ".locking_mode=EXCLUSIVE;";
    }
    schema += Schema("main", {&AppBackup::RankedSchema::BunchesTableSql,
                              &AppBackup::RankedSchema::BunchesIndexSql,
                              &AppBackup::RankedSchema::BlobRanksTableSql});
    RawExec(db_, schema);
    for (int database = 0; database <= 3; ++database) {
      RawExec(db_, Schema(Name(database), {&AppBackup::RankedSchema::ItemsTableSql,
                                           &AppBackup::RankedSchema::BlobsTableSql,
                                           &AppBackup::RankedSchema::ChildrenRefsTableSql,
                                           &AppBackup::RankedSchema::ChildrenRefsIndexSql,
                                           &AppBackup::RankedSchema::ChildrenTableSql,
                                           &AppBackup::RankedSchema::ChildrenIndexSql,
                                           &AppBackup::RankedSchema::ChildrenRanksTableSql,
                                           &AppBackup::RankedSchema::AttributesRanksTableSql,
                                           &AppBackup::RankedSchema::AttributesTextNameTableSql,
                                           &AppBackup::RankedSchema::AttributesIndexSql}));
      Statements& s = statements_[database];
      const std::string at = Name(database) + ".";
      s.item = Prepare("INSERT INTO " + at + "items VALUES(NULL,?,?,?,?)");
      s.child = Prepare("INSERT INTO " + at + "children VALUES(?,?,?)");
      s.children_rank = Prepare("INSERT INTO " + at + "childrenRanks VALUES(?,?)");
      s.attributes_rank = Prepare("INSERT INTO " + at + "attributesRanks VALUES(?,0)");
      s.attribute = Prepare("INSERT INTO " + at + "attributes VALUES(?,?,0,?,?,?)");
    }
    RawExec(db_, "BEGIN");
  }

  // Items come parent first; `Close` ends an item once all its children have come.
  Item Add(Item* parent, int database, int item_rank, int type, const std::string& name) {
    Statements& s = statements_[database];
    sqlite3_bind_int(s.item, 1, item_rank);
    sqlite3_bind_int64(s.item, 2, type);
    sqlite3_bind_int64(s.item, 3, kBackupTime);
    sqlite3_bind_text(s.item, 4, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    Step(s.item);
    Item item{sqlite3_last_insert_rowid(db_), database};
    if (parent != nullptr) {
      sqlite3_bind_int64(s.child, 1, item.id);
      sqlite3_bind_int64(s.child, 2, parent->id);
      sqlite3_bind_int(s.child, 3, parent->database);
      Step(s.child);
      parent->child_databases |= 1 << database;
    }
    if (++pending_ == kItemsPerTransaction) {
      RawExec(db_, "COMMIT; BEGIN");
      pending_ = 0;
    }
    return item;
  }
  void Number(const Item& item, const char* name, std::int64_t value) {
    sqlite3_stmt* attribute = Attribute(item, name, kNumberValueType);
    sqlite3_bind_int64(attribute, 5, value);
    Step(attribute);
  }
  void Text(const Item& item, const char* name, const std::string& value) {
    sqlite3_stmt* attribute = Attribute(item, name, kTextValueType);
    sqlite3_bind_text(attribute, 5, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    Step(attribute);
  }
  void Bytes(const Item& item, const char* name, const std::string& value) {
    sqlite3_stmt* attribute = Attribute(item, name, kBytesValueType);
    sqlite3_bind_blob(attribute, 5, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    Step(attribute);
  }
  // The item's rank lists: its attribute rank when it has attributes, its children's databases.
  void Close(const Item& item, bool has_attributes) {
    Statements& s = statements_[item.database];
    if (has_attributes) {
      sqlite3_bind_int64(s.attributes_rank, 1, item.id);
      Step(s.attributes_rank);
    }
    for (int database = 0; database <= 3; ++database) {
      if ((item.child_databases & (1 << database)) == 0) continue;
      sqlite3_bind_int64(s.children_rank, 1, item.id);
      sqlite3_bind_int(s.children_rank, 2, database);
      Step(s.children_rank);
    }
  }
  // Commits, closes, then syncs each file.
  void Finish() {
    RawExec(db_, "COMMIT");
    for (Statements& s : statements_) {
      for (sqlite3_stmt* statement :
           {s.item, s.child, s.children_rank, s.attributes_rank, s.attribute}) {
        sqlite3_finalize(statement);
      }
    }
    sqlite3_close(db_);
    for (const std::string& path : paths_) {
      const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0 || fsync(file) != 0) std::abort();
      close(file);
    }
  }

 private:
  static constexpr std::int64_t kBackupTime = 1000;
  static constexpr int kNumberValueType = 2;
  static constexpr int kTextValueType = 3;
  static constexpr int kBytesValueType = 5;

  struct Statements {
    sqlite3_stmt* item = nullptr;
    sqlite3_stmt* child = nullptr;
    sqlite3_stmt* children_rank = nullptr;
    sqlite3_stmt* attributes_rank = nullptr;
    sqlite3_stmt* attribute = nullptr;
  };

  static std::string Name(int database) {
    return database == 0 ? "main" : "r" + std::to_string(database);
  }
  static std::string Schema(const std::string& name,
                            std::initializer_list<const std::u16string*> texts) {
    std::string sql;
    for (const std::u16string* text : texts) {
      for (const char16_t unit : *text) sql += static_cast<char>(unit);
      sql += ";";
    }
    for (std::size_t at = sql.find("{0}"); at != std::string::npos; at = sql.find("{0}", at)) {
      sql.replace(at, 3, name);
    }
    return sql;
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) std::abort();
    return statement;
  }
  static void Step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
    sqlite3_reset(statement);
  }
  // Attributes of the session item lie in the writer database, all others in rank 1's.
  sqlite3_stmt* Attribute(const Item& item, const char* name, int type) {
    sqlite3_stmt* attribute = statements_[item.database == 0 ? 0 : 1].attribute;
    sqlite3_bind_int64(attribute, 1, item.id);
    sqlite3_bind_int(attribute, 2, item.database);
    sqlite3_bind_text(attribute, 3, name, -1, SQLITE_STATIC);
    sqlite3_bind_int(attribute, 4, type);
    return attribute;
  }

  std::vector<std::string> paths_;
  sqlite3* db_ = nullptr;
  Statements statements_[4];
  int pending_ = 0;
};

void BM_RawSqliteRows(benchmark::State& state) {
  int items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = FreshDirectory("raw");
    state.ResumeTiming();
    RankedRows rows(directory);
    RankedRows::Item session =
        rows.Add(nullptr, 0, 0, AppBackup::testing::kSessionItemType, "Session");
    rows.Bytes(session, "ArchiveSessionInfo", std::string(57, 's'));
    rows.Bytes(session, "BackupId", std::string(16, 'b'));
    rows.Number(session, "BackupTime", 1000);
    rows.Number(session, "ItemType", AppBackup::testing::kSessionItemType);
    rows.Bytes(session, "SessionId", std::string(16, 'i'));
    RankedRows::Item panel = rows.Add(&session, 1, 1, 2, "cPanel");
    rows.Text(panel, "FullPath", "/home/metadata.json");
    rows.Text(panel, "Instance", "cPanel");
    rows.Text(panel, "JSON", "{\"accounts\":[]}");
    items = 2;
    for (int a = 0; a < kAccounts; ++a) {
      const std::string name = "user" + std::to_string(a);
      RankedRows::Item account = rows.Add(&panel, 2, 2, 3, name);
      rows.Text(account, "name", name);
      rows.Number(account, "index", a);
      for (const char* group : {"Databases", "Emails", "Websites"}) {
        RankedRows::Item members = rows.Add(&account, 3, 3, 4, group);
        for (int m = 0; m < 2; ++m) {
          const RankedRows::Item member =
              rows.Add(&members, 3, 3, 5, name + "_" + std::to_string(m));
          rows.Number(member, "size", m + 1);
          rows.Close(member, true);
        }
        rows.Close(members, false);
      }
      rows.Close(account, true);
      items += AppBackup::testing::kPanelItemsPerAccount;
    }
    rows.Close(panel, true);
    rows.Close(session, true);
    rows.Finish();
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
