// Both phases of database recovery from the private server on a backup-root fixture into a host
// MariaDB server: every route, a renamed target, views and triggers, the host session put back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/testing/fault_fs.h"
#include "agents/base/testing/log_capture.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Names(const std::vector<TableData>& tables) {
  std::vector<std::string> out;
  for (const TableData& t : tables) out.push_back(t.Name);
  return out;
}

class RecoveryTest : public testing::RecoveryServersTest {
 protected:
  // Phase one for `source` into `target`, the dump route run; the file-route tables to copy.
  // InnoDB tables go by file as the private server has them, unless `file_per_table` says.
  static DatabaseTables PhaseOne(const std::string& source, const std::string& target,
                                 PhaseOneTables* seen = nullptr,
                                 std::optional<bool> file_per_table = std::nullopt) {
    auto& config = servers_->config();
    auto tables = DatabaseRecoveryPhaseOnePrep(servers_->fs(), config,
                                               file_per_table.value_or(PerTable()), target, source);
    EXPECT_TRUE(tables.ok()) << tables.error().Message();
    if (!tables.ok()) return {};
    Exec(servers_->HostPool(), "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(target));
    Exec(servers_->HostPool(), "CREATE DATABASE " + core::QuoteIdentifier(target));
    if (!tables->dump.empty()) {
      EXPECT_FALSE(RunMySQLDumpAndLoad(servers_->fs(), config, tables->dump, tables->broken_views,
                                       source, target));
    }
    EXPECT_FALSE(ProcessInnoDBTables(servers_->fs(), config, tables->innodb, source));
    if (seen != nullptr) *seen = *tables;
    DatabaseTables out{source, tables->files, ""};
    out.Tables.insert(out.Tables.end(), tables->innodb.begin(), tables->innodb.end());
    return out;
  }
  static bool PerTable() { return servers_->server().innodb_file_per_table; }
  static std::vector<std::string> Session() {
    return Rows(servers_->HostPool(),
                "SELECT @@FOREIGN_KEY_CHECKS, @@SQL_MODE, @@SESSION.innodb_strict_mode, "
                "@@innodb_default_row_format");
  }
};

// Both copies of the table files: rsync, and the parallel tree copy, which leaves the syncing of
// the InnoDB tablespaces to their import.
TEST_F(RecoveryTest, EveryRouteRestoresTheBackupsTablesUnderARenamedTarget) {
  auto& config = servers_->config();
  base::ScopeExit put_back(
      [&config, was = config.ParallelRestore] { config.ParallelRestore = was; });
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel tree copy" : "rsync");
    config.ParallelRestore = parallel;
    const std::string target = parallel ? "shop-copied" : "shop-restored";
    const std::string quoted = "`" + target + "`";
    base::testing::LogCapture log;
    PhaseOneTables routed;
    const DatabaseTables copy = PhaseOne("shop", target, &routed);
    EXPECT_THAT(Names(routed.dump), ::testing::UnorderedElementsAre("history", "notes"));
    EXPECT_THAT(Names(routed.innodb), ::testing::UnorderedElementsAre("audit", "items"));
    EXPECT_THAT(Names(routed.files), ::testing::UnorderedElementsAre("cache", "export", "legacy"));
    EXPECT_EQ(routed.broken_views, std::set<std::string>{"broken"});
    EXPECT_THAT(log.Text(), HasSubstr("Table session has unsupported MEMORY engine, skipping it"));

    const auto before = Session();
    const base::Error err = RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(),
                                                    config, {{"acct", {{target, copy}}}});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Session(), before);

    core::SqlPool& host = servers_->HostPool();
    for (const auto& t : testing::FixtureTables()) {
      if (t.db != testing::kShopDb || t.engine == "MEMORY") continue;
      SCOPED_TRACE(t.table);
      const std::string backup_sum = Checksum(servers_->BackupPool(), "shop", t.table);
      EXPECT_NE(backup_sum, "");
      EXPECT_EQ(Checksum(host, target, t.table), backup_sum);
    }
    EXPECT_EQ(Rows(host,
                   "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                   "TABLE_SCHEMA='" +
                       target + "' AND TABLE_NAME IN ('session', 'broken')"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM " + quoted + ".cheap"),
              std::vector<std::string>{"39"});
    EXPECT_EQ(Rows(host,
                   "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                   "TRIGGER_SCHEMA='" +
                       target + "' ORDER BY 1"),
              (std::vector<std::string>{"items_ai", "items_bu"}));
    Exec(host, "INSERT INTO " + quoted + ".items (name, price) VALUES ('walnut', 1)");
    EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM " + quoted + ".audit"),
              std::vector<std::string>{"201"});
    EXPECT_EQ(
        Rows(host, "SELECT COUNT(*) FROM " + quoted + ".notes WHERE MATCH(body) AGAINST('walnut')"),
        std::vector<std::string>{"50"});
  }
}

TEST_F(RecoveryTest, ADatabaseWithOnlyDumpRouteTablesKeepsItsViewsAndTriggers) {
  // Without file-per-table every InnoDB table takes the dump route.
  auto& config = servers_->config();
  DatabaseTables copy = PhaseOne("shop", "shop-dumped", nullptr, /*file_per_table=*/false);
  std::erase_if(copy.Tables, [](const TableData& t) { return t.Engine == "InnoDB"; });
  const base::Error err = RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(),
                                                  config, {{"acct", {{"shop-dumped", copy}}}});
  ASSERT_FALSE(err) << err.Message();
  core::SqlPool& host = servers_->HostPool();
  EXPECT_EQ(Rows(host,
                 "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                 "TABLE_SCHEMA='shop-dumped'"),
            std::vector<std::string>{"cheap"});
  EXPECT_EQ(Rows(host,
                 "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='shop-dumped'"),
            std::vector<std::string>{"2"});
}

// An older host takes no special names by file: phase one sends all such tables through the dump,
// and phase two loads the views and triggers of the database without refusing its name.
TEST_F(RecoveryTest, AnOlderHostRestoresASpecialTargetThroughTheDumpAlone) {
  auto& config = servers_->config();
  auto older = core::NewDB(servers_->fs(), "", nullptr);
  ASSERT_TRUE(older.ok());
  (*older)->TEST_SetVersionSource([] { return base::Result<std::string>("10.3.39-MariaDB"); });
  core::DB* maria = config.HostDb;
  config.HostDb = older->get();
  base::ScopeExit put_back([&] {
    config.HostDb = maria;
    (*older)->Close();
  });
  PhaseOneTables routed;
  const DatabaseTables copy = PhaseOne("shop", "shop-old", &routed);
  EXPECT_THAT(routed.innodb, ::testing::IsEmpty());
  EXPECT_THAT(routed.files, ::testing::IsEmpty());
  const base::Error err = RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(),
                                                  config, {{"acct", {{"shop-old", copy}}}});
  ASSERT_FALSE(err) << err.Message();
  core::SqlPool& host = servers_->HostPool();
  EXPECT_EQ(Checksum(host, "shop-old", "items"), Checksum(servers_->BackupPool(), "shop", "items"));
  EXPECT_EQ(Rows(host,
                 "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                 "TABLE_SCHEMA='shop-old'"),
            std::vector<std::string>{"cheap"});

  // A table that would still need its files copied is refused.
  TableData file_route = routed.dump.front();
  file_route.Database = "shop";
  const base::Error refused =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                              {{"acct", {{"shop-old", DatabaseTables{"shop", {file_route}, ""}}}}});
  EXPECT_EQ(refused.Message(), "database name shop-old contains special characters");
}

TEST_F(RecoveryTest, AFailureInTheMiddleStillPutsTheSessionBack) {
  DatabaseTables copy = PhaseOne("shop", "shop-broken");
  auto legacy = std::find_if(copy.Tables.begin(), copy.Tables.end(),
                             [](const TableData& t) { return t.Name == "legacy"; });
  ASSERT_NE(legacy, copy.Tables.end());
  const std::string myi =
      servers_->root().Join(std::string(testing::kFixtureDataDir) + "/shop/legacy.MYI");
  std::filesystem::rename(myi, myi + ".away");
  const auto before = Session();
  base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), servers_->config(),
                              {{"acct", {{"shop-broken", copy}}}});
  std::filesystem::rename(myi + ".away", myi);
  EXPECT_TRUE(err);
  EXPECT_EQ(Session(), before);
}

// rsync leaves its copies unsynced: a restore through it is done only once the copied table files
// (all but the tablespaces, which their import syncs) and their directory are on disk, so a sync
// that fails fails the restore.
TEST_F(RecoveryTest, RsyncCopiesAreSyncedBeforeTheRestoreSucceeds) {
  auto& config = servers_->config();
  base::ScopeExit put_back(
      [&config, was = config.ParallelRestore] { config.ParallelRestore = was; });
  config.ParallelRestore = false;
  const std::string target = "shop_synced";
  const std::string dir = base::JoinPath({config.HostDb->DataDir(), target});
  for (const std::string failing : {"legacy.MYD", "cache.MAI", "export.CSV", "items.frm", ""}) {
    SCOPED_TRACE(failing.empty() ? "the directory" : failing);
    const DatabaseTables copy = PhaseOne("shop", target);
    base::testing::FaultFs fs(servers_->fs());
    fs.FailSync(failing.empty() ? dir : base::JoinPath({dir, failing}), EIO);
    const base::Error err = RecoverDatabasePhaseTwo(base::Context::Background(), fs, config,
                                                    {{"acct", {{target, copy}}}});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(failing.empty() ? dir : failing));
  }
  // The tablespaces are left to the import: their sync failing here is never reached.
  const DatabaseTables copy = PhaseOne("shop", target);
  base::testing::FaultFs fs(servers_->fs());
  fs.FailSync(base::JoinPath({dir, "items.ibd"}), EIO);
  const base::Error err = RecoverDatabasePhaseTwo(base::Context::Background(), fs, config,
                                                  {{"acct", {{target, copy}}}});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Checksum(servers_->HostPool(), target, "legacy"),
            Checksum(servers_->BackupPool(), "shop", "legacy"));
}

// The legacy restore's whole-database dump, views and all, beside a live database: a damaged
// backup table and a run stopped after phase one each
// leave the live rows; the next run restores the backup's with its views, triggers and event.
TEST_F(RecoveryTest, ALegacyRestoreLeavesTheLiveRowsUntilItsLoadIsComplete) {
  using Lines = std::vector<std::string>;
  auto& config = servers_->config();
  config.LegacyDBRestore = true;
  base::ScopeExit modern([&] { config.LegacyDBRestore = false; });
  core::SqlPool& host = servers_->HostPool();
  Exec(host, "DROP DATABASE IF EXISTS shop_live");
  Exec(host, "CREATE DATABASE shop_live");
  Exec(host, "CREATE TABLE shop_live.items (id INT PRIMARY KEY, name VARCHAR(64)) ENGINE=InnoDB");
  Exec(host,
       "INSERT INTO shop_live.items SELECT seq, CONCAT('live ', seq) FROM shop_live.seq_1_to_7");
  Exec(host, "CREATE TABLE shop_live.extra (id INT)");
  const std::string live_sum = Checksum(host, "shop_live", "items");
  int recreated = 0;
  const auto phase_one = [&] {
    return LoadDatabaseBesideLive(servers_->fs(), config, PerTable(), "shop_live", "shop", [&] {
      ++recreated;
      Exec(host, "DROP DATABASE shop_live");
      Exec(host, "CREATE DATABASE shop_live");
      return base::Error();
    });
  };
  const auto live_kept = [&] {
    EXPECT_EQ(Checksum(host, "shop_live", "items"), live_sum);
    EXPECT_EQ(Rows(host, "SHOW TABLES FROM shop_live"), (Lines{"extra", "items"}));
  };
  const std::string staging_like = "SHOW DATABASES LIKE '" + StagingDatabaseName("shop_live") + "'";

  // The backup's MyISAM index gone: its dump fails.
  const std::string myi =
      servers_->root().Join(std::string(testing::kFixtureDataDir) + "/shop/legacy.MYI");
  Exec(servers_->BackupPool(), "FLUSH TABLES shop.legacy");
  std::filesystem::rename(myi, myi + ".away");
  auto failed = phase_one();
  std::filesystem::rename(myi + ".away", myi);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("dump failed"));
  EXPECT_EQ(recreated, 0);
  live_kept();
  EXPECT_EQ(Rows(host, staging_like), Lines{});

  auto stopped = phase_one();
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  (void)(*stopped)->ForPhaseTwo("shop");
  stopped->reset();
  live_kept();

  auto again = phase_one();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  const base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                              {{"acct", {{"shop_live", (*again)->ForPhaseTwo("shop")}}}});
  ASSERT_FALSE(err) << err.Message();
  for (const auto& t : testing::FixtureTables()) {
    if (t.db != testing::kShopDb) continue;
    SCOPED_TRACE(t.table);
    EXPECT_EQ(Checksum(host, "shop_live", t.table),
              Checksum(servers_->BackupPool(), "shop", t.table));
  }
  EXPECT_EQ(Rows(host, "SHOW FULL TABLES FROM shop_live WHERE Table_type = 'VIEW'"),
            Lines{"cheap|VIEW"});
  EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM shop_live.cheap"), Lines{"39"});
  EXPECT_EQ(Rows(host,
                 "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='shop_live' ORDER BY 1"),
            (Lines{"items_ai", "items_bu"}));
  EXPECT_EQ(Rows(host,
                 "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                 "EVENT_SCHEMA='shop_live'"),
            Lines{"nightly_purge"});
  EXPECT_EQ(Rows(host,
                 "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                 "TABLE_SCHEMA='shop_live' AND TABLE_NAME='extra'"),
            Lines{"0"});
  EXPECT_EQ(Rows(host, staging_like), Lines{});
}

// Two restores of one database at once would share its staging and holding databases and drop
// and create it under each other: the second is refused before it touches anything, the first
// completes, and once it has, the database can be restored again.
TEST_F(RecoveryTest, ASecondRestoreOfADatabaseIsRefusedWhileTheFirstRuns) {
  using Lines = std::vector<std::string>;
  auto& config = servers_->config();
  // The whole database by its dump: phase two then needs no exported tablespaces.
  config.LegacyDBRestore = true;
  base::ScopeExit modern([&] { config.LegacyDBRestore = false; });
  core::SqlPool& host = servers_->HostPool();
  Exec(host, "DROP DATABASE IF EXISTS twice_live");
  Exec(host, "CREATE DATABASE twice_live");
  Exec(host, "CREATE TABLE twice_live.items (id INT PRIMARY KEY) ENGINE=InnoDB");
  Exec(host, "INSERT INTO twice_live.items SELECT seq FROM twice_live.seq_1_to_5");
  const std::string live_sum = Checksum(host, "twice_live", "items");
  int recreated = 0;
  const auto phase_one = [&] {
    return LoadDatabaseBesideLive(servers_->fs(), config, PerTable(), "twice_live", "shop", [&] {
      ++recreated;
      Exec(host, "DROP DATABASE twice_live");
      Exec(host, "CREATE DATABASE twice_live");
      return base::Error();
    });
  };
  const std::string staging_like =
      "SHOW DATABASES LIKE '" + StagingDatabaseName("twice_live") + "'";

  auto first = phase_one();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = phase_one();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), kDatabaseBeingRestored)) << second.error().Message();
  EXPECT_EQ(second.error().Message(),
            "database twice_live is being restored by another run; try again once it has ended");
  EXPECT_EQ(recreated, 1);
  EXPECT_EQ(Checksum(host, "twice_live", "items"), live_sum);
  EXPECT_EQ(Rows(host, staging_like).size(), 1u);

  // The lock goes on to phase two with the staged tables: still refused there.
  TablesToCopy tables{{"acct", {{"twice_live", (*first)->ForPhaseTwo("shop")}}}};
  first->reset();
  EXPECT_TRUE(base::Is(phase_one().error(), kDatabaseBeingRestored));
  const base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config, tables);
  ASSERT_FALSE(err) << err.Message();
  tables.clear();
  EXPECT_EQ(Checksum(host, "twice_live", "items"),
            Checksum(servers_->BackupPool(), "shop", "items"));
  EXPECT_EQ(Rows(host, staging_like), Lines{});

  auto again = phase_one();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  again->reset();
  EXPECT_EQ(Rows(host, staging_like), Lines{});
  Exec(host, "DROP DATABASE twice_live");
}

// A database without views brings its events in no views dump: whether its dump-route tables or
// its whole legacy dump were staged, the backup's event replaces the live one of that name.
TEST_F(RecoveryTest, TheEventsOfADatabaseWithoutViewsFollowItsStagedTables) {
  using Lines = std::vector<std::string>;
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  Exec(backup, "DROP DATABASE IF EXISTS evt");
  Exec(backup, "CREATE DATABASE evt");
  Exec(backup, "CREATE TABLE evt.log (id INT NOT NULL) ENGINE=ARCHIVE");
  Exec(backup, "INSERT INTO evt.log VALUES (1), (2), (3)");
  Exec(backup, "CREATE EVENT evt.tick ON SCHEDULE EVERY 1 DAY DO DELETE FROM evt.log WHERE id < 0");
  base::ScopeExit drop([&] { Exec(backup, "DROP DATABASE evt"); });
  auto& config = servers_->config();
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "staged");
    config.LegacyDBRestore = legacy;
    base::ScopeExit modern([&] { config.LegacyDBRestore = false; });
    Exec(host, "DROP DATABASE IF EXISTS evt_live");
    Exec(host, "CREATE DATABASE evt_live");
    Exec(host, "CREATE TABLE evt_live.log (id INT NOT NULL)");
    Exec(host, "CREATE EVENT evt_live.tick ON SCHEDULE EVERY 1 HOUR DO SELECT 1");
    auto staged =
        LoadDatabaseBesideLive(servers_->fs(), config, PerTable(), "evt_live", "evt", [&] {
          Exec(host, "DROP DATABASE evt_live");
          Exec(host, "CREATE DATABASE evt_live");
          return base::Error();
        });
    ASSERT_TRUE(staged.ok()) << staged.error().Message();
    const base::Error err =
        RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                                {{"acct", {{"evt_live", (*staged)->ForPhaseTwo("evt")}}}});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM evt_live.log"), Lines{"3"});
    EXPECT_EQ(Rows(host,
                   "SELECT EVENT_NAME, INTERVAL_FIELD FROM information_schema.EVENTS WHERE "
                   "EVENT_SCHEMA='evt_live'"),
              Lines{"tick|DAY"});
    EXPECT_EQ(Rows(host, "SHOW DATABASES LIKE '" + StagingDatabaseName("evt_live") + "'"), Lines{});
  }
}

TEST_F(RecoveryTest, NothingToCopyLeavesTheHostAlone) {
  base::testing::LogCapture log;
  EXPECT_FALSE(RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(),
                                       servers_->config(), {{"acct", {}}, {"other", {}}}));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(RecoveryTest, RoutingByEngineFileLayoutAndNames) {
  auto& config = servers_->config();
  const auto table = [](const char* name, const char* engine, bool fulltext = false) {
    TableData t;
    t.Name = name;
    t.Engine = engine;
    t.RowFormat = "Dynamic";
    t.HasFulltextIndex = fulltext;
    return t;
  };
  auto split = SplitTables(
      config, PerTable(),
      {table("items", "InnoDB"), table("notes", "InnoDB", true), table("legacy", "MyISAM", true),
       table("history", "ARCHIVE"), table("session", "MEMORY"), table("cache", "MyRocks")},
      "target", "shop");
  ASSERT_TRUE(split.ok()) << split.error().Message();
  EXPECT_THAT(Names(split->innodb), ElementsAre("items"));
  EXPECT_THAT(Names(split->files), ElementsAre("legacy"));
  EXPECT_THAT(Names(split->dump), ElementsAre("notes", "history", "cache"));
  EXPECT_THAT(split->innodb[0].ShowCreate, ::testing::StartsWith("CREATE TABLE `target`.`items`"));

  // A MySQL host takes special names only through the dump.
  auto mysql = core::NewDB(servers_->fs(), "", nullptr);
  ASSERT_TRUE(mysql.ok());
  (*mysql)->TEST_SetVersionSource([] { return base::Result<std::string>("8.0.36"); });
  core::DB* maria = config.HostDb;
  config.HostDb = mysql->get();
  auto special = SplitTables(
      config, PerTable(), {table("items", "InnoDB"), table("legacy", "MyISAM")}, "tar-get", "shop");
  auto plain = SplitTables(config, PerTable(), {table("items", "InnoDB")}, "target", "shop");
  config.HostDb = maria;
  ASSERT_TRUE(special.ok() && plain.ok());
  EXPECT_THAT(Names(special->dump), ElementsAre("items", "legacy"));
  EXPECT_THAT(Names(plain->innodb), ElementsAre("items"));
  // The same names on this MariaDB host keep their file routes.
  auto maria_special =
      SplitTables(config, PerTable(), {table("items", "InnoDB")}, "tar-get", "shop");
  ASSERT_TRUE(maria_special.ok());
  EXPECT_THAT(Names(maria_special->innodb), ElementsAre("items"));

  auto federated = SplitTables(config, PerTable(), {table("items", "FEDERATED")}, "target", "shop");
  ASSERT_FALSE(federated.ok());
  EXPECT_EQ(federated.error().Message(), "unsupported table engine type FEDERATED");
  EXPECT_TRUE(base::Is(federated.error(), kUnsupportedEngine));
}

}  // namespace
}  // namespace agent::dbserver
