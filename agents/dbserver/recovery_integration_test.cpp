// Both phases of database recovery from the private server on a backup-root fixture into a host
// MariaDB server: every route, a renamed target, the definitions, the host session put back.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/testing/fault_fs.h"
#include "agents/base/testing/log_capture.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/internal/live_events.h"
#include "agents/dbserver/internal/statements.h"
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
    DatabaseTables out{source, tables->files};
    out.Tables.insert(out.Tables.end(), tables->innodb.begin(), tables->innodb.end());
    return out;
  }
  static bool PerTable() { return servers_->server().innodb_file_per_table; }
  // A LIKE pattern of the staging databases of `target`.
  static std::string StagingLike(const std::string& target) {
    auto names = RestoreNames::Load(servers_->config().RestoreKeyFile);
    EXPECT_TRUE(names.ok()) << names.error().Message();
    return names.ok() ? names->StagingLike(target) : "";
  }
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
// and phase two makes the definitions of the database without refusing its name.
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
                              {{"acct", {{"shop-old", DatabaseTables{"shop", {file_route}}}}}});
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
// and their directory are on disk, so a sync that fails fails the restore. The InnoDB tables'
// files are the import's and the file system sync's after it.
TEST_F(RecoveryTest, RsyncCopiesAreSyncedBeforeTheRestoreSucceeds) {
  auto& config = servers_->config();
  base::ScopeExit put_back(
      [&config, was = config.ParallelRestore] { config.ParallelRestore = was; });
  config.ParallelRestore = false;
  const std::string target = "shop_synced";
  const std::string dir = base::JoinPath({config.HostDb->DataDir(), target});
  for (const std::string failing : {"legacy.MYD", "cache.MAI", "export.CSV", ""}) {
    SCOPED_TRACE(failing.empty() ? "the directory" : failing);
    const DatabaseTables copy = PhaseOne("shop", target);
    base::testing::FaultFs fs(servers_->fs());
    fs.FailSync(failing.empty() ? dir : base::JoinPath({dir, failing}), EIO);
    const base::Error err = RecoverDatabasePhaseTwo(base::Context::Background(), fs, config,
                                                    {{"acct", {{target, copy}}}});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(failing.empty() ? dir : failing));
  }
  // Their sync failing here is never reached.
  const DatabaseTables copy = PhaseOne("shop", target);
  base::testing::FaultFs fs(servers_->fs());
  for (const char* name : {"items.ibd", "items.frm"}) {
    fs.FailSync(base::JoinPath({dir, name}), EIO);
  }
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
  const std::string staging_like = "SHOW DATABASES LIKE '" + StagingLike("shop_live") + "'";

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
  (void)ForPhaseTwo(std::move(*stopped));
  stopped->reset();
  live_kept();

  auto again = phase_one();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  const base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                              {{"acct", {{"shop_live", ForPhaseTwo(std::move(*again))}}}});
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
  const std::string staging_like = "SHOW DATABASES LIKE '" + StagingLike("twice_live") + "'";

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
  TablesToCopy tables{{"acct", {{"twice_live", ForPhaseTwo(std::move(*first))}}}};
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

// A database without views has its events all the same: whether its dump-route tables or its whole
// legacy dump were staged, the backup's event replaces the live one of that name.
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
                                {{"acct", {{"evt_live", ForPhaseTwo(std::move(*staged))}}}});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM evt_live.log"), Lines{"3"});
    EXPECT_EQ(Rows(host,
                   "SELECT EVENT_NAME, INTERVAL_FIELD FROM information_schema.EVENTS WHERE "
                   "EVENT_SCHEMA='evt_live'"),
              Lines{"tick|DAY"});
    EXPECT_EQ(Rows(host, "SHOW DATABASES LIKE '" + StagingLike("evt_live") + "'"), Lines{});
  }
}

// Forwards to another file system; once the load of a dump of `source` is `after` bytes under way,
// `hook` runs, once. For a table dump that is at its first write into the file past `after` bytes
// (its client takes the text before the file does); with `kind`, the file of that kind (the
// definitions), at its first read past `after` bytes.
class MidLoadFs final : public base::FileSystem {
 public:
  MidLoadFs(base::FileSystem& inner, std::string source, std::size_t after,
            std::function<void()> hook, std::string kind = "")
      : inner_(inner),
        source_(std::move(source)),
        after_(after),
        hook_(std::move(hook)),
        kind_(std::move(kind)) {}
  bool hooked() const { return hooked_; }

  std::string Name() const override { return inner_.Name(); }
  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path, int flags,
                                                     mode_t mode) override {
    auto file = inner_.OpenFile(path, flags, mode);
    const std::string name = std::filesystem::path(path).filename();
    const bool hooked = kind_.empty() ? name.starts_with(source_) && name.find('_') == name.npos
                                      : name == source_ + "_" + kind_;
    const bool read = (flags & O_ACCMODE) == O_RDONLY;
    if (!file || read == kind_.empty() || path.find("/dumps/") == std::string::npos || !hooked) {
      return file;
    }
    return std::unique_ptr<base::File>(new HookedFile(*this, std::move(*file)));
  }
  base::Result<base::FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  base::Result<base::FileInfo> Lstat(const std::string& p) override { return inner_.Lstat(p); }
  base::Error Mkdir(const std::string& p, mode_t m) override { return inner_.Mkdir(p, m); }
  base::Error MkdirAll(const std::string& p, mode_t m) override { return inner_.MkdirAll(p, m); }
  base::Error Remove(const std::string& p) override { return inner_.Remove(p); }
  base::Error RemoveAll(const std::string& p) override { return inner_.RemoveAll(p); }
  base::Error Rename(const std::string& f, const std::string& t) override {
    return inner_.Rename(f, t);
  }
  base::Error Chmod(const std::string& p, mode_t m) override { return inner_.Chmod(p, m); }
  base::Error Chown(const std::string& p, uid_t u, gid_t g) override {
    return inner_.Chown(p, u, g);
  }
  base::Result<std::vector<base::FileInfo>> ReadDir(const std::string& p) override {
    return inner_.ReadDir(p);
  }
  base::Result<std::string> ReadLink(const std::string& p) override { return inner_.ReadLink(p); }
  base::Result<std::string> RealPath(const std::string& p) override { return inner_.RealPath(p); }
  base::Result<std::unique_ptr<base::ReplacementFile>> CreateReplacement(const std::string& p,
                                                                         mode_t m) override {
    return inner_.CreateReplacement(p, m);
  }
  base::Result<std::unique_ptr<base::File>> OpenOwnFile(const std::string& p) override {
    return inner_.OpenOwnFile(p);
  }

 private:
  class HookedFile final : public base::File {
   public:
    HookedFile(MidLoadFs& fs, std::unique_ptr<base::File> inner)
        : fs_(fs), inner_(std::move(inner)) {}
    const std::string& Name() const override { return inner_->Name(); }
    base::Result<std::size_t> Read(std::span<std::byte> buf) override {
      Passed();
      auto n = inner_->Read(buf);
      if (n) moved_ += *n;
      return n;
    }
    base::Error Write(std::span<const std::byte> d) override {
      Passed();
      base::Error err = inner_->Write(d);
      if (!err) moved_ += d.size();
      return err;
    }
    base::Result<std::int64_t> Seek(std::int64_t o, int w) override { return inner_->Seek(o, w); }
    base::Error Sync() override { return inner_->Sync(); }
    base::Result<base::FileInfo> Stat() override { return inner_->Stat(); }
    base::Error Close() override { return inner_->Close(); }
    int Fd() const override { return inner_->Fd(); }

   private:
    void Passed() {
      if (moved_ >= fs_.after_ && !fs_.hooked_.exchange(true)) fs_.hook_();
    }

    MidLoadFs& fs_;
    std::unique_ptr<base::File> inner_;
    std::size_t moved_ = 0;
  };

  base::FileSystem& inner_;
  const std::string source_;
  const std::size_t after_;
  const std::function<void()> hook_;
  const std::string kind_;
  std::atomic<bool> hooked_{false};
};

// A restore of a database whose load is long enough to be interrupted: the backup's "bulk" (a
// small table, then a large one of little-compressible rows) staged beside the live "bulk_live".
// A suite of its own: its host server goes down.
class InterruptedRestoreTest : public testing::RecoveryServersTest {
 protected:
  using Lines = std::vector<std::string>;
  static constexpr std::size_t kMidLoadBytes = 256 * 1024;

  void SetUp() override {
    RecoveryServersTest::SetUp();
    if (HasFatalFailure()) return;
    core::SqlPool& backup = servers_->BackupPool();
    Exec(backup, "DROP DATABASE IF EXISTS bulk");
    Exec(backup, "CREATE DATABASE bulk");
    Exec(backup, "CREATE TABLE bulk.a_small (id INT PRIMARY KEY, v VARCHAR(16)) ENGINE=InnoDB");
    Exec(backup,
         "INSERT INTO bulk.a_small SELECT seq, CONCAT('backup ', seq) FROM bulk.seq_1_to_30");
    Exec(backup,
         "CREATE TABLE bulk.big (id INT PRIMARY KEY, a CHAR(32), b CHAR(32)) ENGINE=InnoDB");
    Exec(backup, "INSERT INTO bulk.big SELECT seq, MD5(seq), MD5(-seq) FROM bulk.seq_1_to_60000");
    config().LegacyDBRestore = true;
    MakeLive();
    auto names = RestoreNames::Load(config().RestoreKeyFile);
    ASSERT_TRUE(names.ok()) << names.error().Message();
    names_.emplace(*names);
  }
  void TearDown() override {
    config().LegacyDBRestore = false;
    if (servers_ != nullptr) Exec(servers_->BackupPool(), "DROP DATABASE IF EXISTS bulk");
  }

  static restoreenv::RestoreConfigBase& config() { return servers_->config(); }
  static core::SqlPool& Host() { return servers_->HostPool(); }
  void MakeLive() {
    Exec(Host(), "DROP DATABASE IF EXISTS bulk_live");
    Exec(Host(), "CREATE DATABASE bulk_live");
    Exec(Host(),
         "CREATE TABLE bulk_live.a_small (id INT PRIMARY KEY, v VARCHAR(16)) ENGINE=InnoDB");
    Exec(Host(), "INSERT INTO bulk_live.a_small SELECT seq, 'live' FROM bulk_live.seq_1_to_12");
    Exec(Host(), "CREATE TABLE bulk_live.mine (id INT) ENGINE=InnoDB");
    live_sum_ = Checksum(Host(), "bulk_live", "a_small");
  }
  void ExpectLiveAsItWas() {
    EXPECT_EQ(Checksum(Host(), "bulk_live", "a_small"), live_sum_);
    EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM bulk_live"), (Lines{"a_small", "mine"}));
  }
  void ExpectBackupRestored() {
    for (const char* t : {"a_small", "big"}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(Checksum(Host(), "bulk_live", t), Checksum(servers_->BackupPool(), "bulk", t));
    }
    EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM bulk_live"), (Lines{"a_small", "big"}));
  }
  base::Result<std::unique_ptr<StagedDatabase>> PhaseOne(base::FileSystem& fs) {
    return LoadDatabaseBesideLive(fs, config(), servers_->server().innodb_file_per_table,
                                  "bulk_live", "bulk", [this] {
                                    ++recreated_;
                                    Exec(Host(), "DROP DATABASE bulk_live");
                                    Exec(Host(), "CREATE DATABASE bulk_live");
                                    return base::Error();
                                  });
  }
  base::Error BothPhases(base::FileSystem& fs) {
    auto staged = PhaseOne(fs);
    if (!staged) return staged.error();
    if (base::Error err = ProcessInnoDBTables(fs, config(), (*staged)->tables().innodb, "bulk")) {
      return err;
    }
    return RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config(),
                                   {{"acct", {{"bulk_live", ForPhaseTwo(std::move(*staged))}}}});
  }
  // The staging directories of bulk_live in the host's data directory.
  Lines StagingDirs() const {
    Lines out;
    for (const auto& e : std::filesystem::directory_iterator(servers_->host_data_dir())) {
      const std::string name = e.path().filename();
      if (name.starts_with(names_->StagingPrefix("bulk_live"))) out.push_back(name);
    }
    return out;
  }
  // Until the staging database has the large table, and a moment for what was read by then to
  // reach it. The load holds the table locked: only the schema is looked at.
  void WaitForStagedTable() {
    const std::string like = names_->StagingLike("bulk_live");
    for (int i = 0; i < 200; ++i) {
      if (!Rows(Host(),
                "SELECT TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE '" +
                    like + "' AND TABLE_NAME='big'")
               .empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no staged table";
  }
  // Ends the session of bulk_live's restore lock, as a reaper or an administrator would, and
  // waits until the server has let the lock go with it.
  void KillLockSession() {
    const std::string lock = "'" + names_->Lock("bulk_live") + "'";
    const Lines id = Rows(Host(), "SELECT IS_USED_LOCK(" + lock + ")");
    ASSERT_EQ(id.size(), 1u);
    Exec(Host(), "KILL " + id[0]);
    for (int i = 0; i < 200 && Rows(Host(), "SELECT IS_FREE_LOCK(" + lock + ")") != Lines{"1"};
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::optional<RestoreNames> names_;
  std::string live_sum_;
  int recreated_ = 0;
};

// The host's server killed in the middle of the load: the staging database cannot be dropped, and
// its directory stays where the server's redo log may name its tablespaces. The run fails naming
// it, the server starts again, and the next run drops it through the server and restores.
TEST_F(InterruptedRestoreTest, AHostServerKilledMidLoadStartsAgainAndTheNextRunRestores) {
  MidLoadFs fs(servers_->fs(), "bulk", kMidLoadBytes, [this] {
    WaitForStagedTable();
    EXPECT_FALSE(servers_->KillHost());
  });
  auto killed = PhaseOne(fs);
  ASSERT_TRUE(fs.hooked());
  ASSERT_FALSE(killed.ok());
  // Its name from the disk: each run has its own.
  const Lines left = StagingDirs();
  EXPECT_EQ(left.size(), 1u);
  const std::string staging = left.empty() ? "(none on disk)" : left[0];
  EXPECT_TRUE(std::filesystem::exists(servers_->host_data_dir() + "/" + staging + "/big.ibd"));
  EXPECT_THAT(killed.error().Message(), HasSubstr("dropping database " + staging +
                                                  " failed; it stays for the next run to drop: "));
  EXPECT_EQ(recreated_, 0);

  ASSERT_EQ(servers_->RestartHost(), "");
  ExpectLiveAsItWas();
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '" + names_->StagingLike("bulk_live") + "'"),
            Lines{staging});

  const base::Error err = BothPhases(servers_->fs());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(recreated_, 1);
  ExpectBackupRestored();
  EXPECT_EQ(StagingDirs(), Lines{});
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// The lock's idle session killed in the middle of the load (a reaper, an administrator) and the
// lock taken by a second run: the first stops before it changes the live database, and leaves
// the second's lock alone. A lock lost before phase two stops that too; the next run restores.
TEST_F(InterruptedRestoreTest, ALostRestoreLockStopsTheRunBeforeTheLiveDatabaseChanges) {
  std::shared_ptr<DatabaseRestoreLock> second;
  MidLoadFs fs(servers_->fs(), "bulk", kMidLoadBytes, [&] {
    KillLockSession();
    auto taken = DatabaseRestoreLock::Take(Host(), *names_, "bulk_live");
    ASSERT_TRUE(taken.ok()) << taken.error().Message();
    second = *taken;
  });
  auto lost = PhaseOne(fs);
  ASSERT_TRUE(fs.hooked());
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(base::Is(lost.error(), kRestoreLockLost)) << lost.error().Message();
  EXPECT_THAT(lost.error().Message(),
              ::testing::StartsWith("the restore lock of database bulk_live was lost"));
  EXPECT_EQ(recreated_, 0);
  ExpectLiveAsItWas();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Check());
  second.reset();

  auto staged = PhaseOne(servers_->fs());
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(recreated_, 1);
  TablesToCopy tables{{"acct", {{"bulk_live", ForPhaseTwo(std::move(*staged))}}}};
  KillLockSession();
  const base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config(), tables);
  EXPECT_TRUE(base::Is(err, kRestoreLockLost)) << err.Message();
  ExpectLiveAsItWas();
  tables.clear();
  EXPECT_EQ(StagingDirs(), Lines{});

  ASSERT_FALSE(BothPhases(servers_->fs()));
  ExpectBackupRestored();
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// What a restore reports restored survives a crash of the host's server: killed at once after the
// run, and at the swap that puts tables imported beside the live ones in place. After the restart
// the backup's rows are there, and the next run restores whole.
TEST_F(InterruptedRestoreTest, TheImportedTablesSurviveAHostCrashAfterTheRunAndAtTheSwap) {
  config().LegacyDBRestore = false;
  ASSERT_TRUE(servers_->server().innodb_file_per_table);
  const base::Error err = BothPhases(servers_->fs());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(servers_->KillHost());
  ASSERT_EQ(servers_->RestartHost(), "");
  ExpectBackupRestored();

  MakeLive();
  TEST_SetAfterSwap([] { EXPECT_FALSE(servers_->KillHost()); });
  base::ScopeExit unhook([] { TEST_SetAfterSwap({}); });
  EXPECT_THAT(BothPhases(servers_->fs()).Message(),
              HasSubstr("database bulk_live holds the backup's tables but not yet all its "
                        "routines, events, views and triggers; the next restore of bulk_live "
                        "finishes it: "));
  TEST_SetAfterSwap({});
  ASSERT_EQ(servers_->RestartHost(), "");
  for (const char* t : {"a_small", "big"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Checksum(Host(), "bulk_live", t), Checksum(servers_->BackupPool(), "bulk", t));
  }

  ASSERT_FALSE(BothPhases(servers_->fs()));
  ExpectBackupRestored();
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// Killed at the swap, the live database waits aside whole (its tables in the holding database,
// its trigger as a statement in the keeping one), and the run's error says so and what it was
// running. The next run finishes it.
TEST_F(InterruptedRestoreTest, AHostCrashAtTheSwapLeavesTheLiveDatabaseWholeAside) {
  Exec(Host(),
       "CREATE TRIGGER bulk_live.mine_bi BEFORE INSERT ON bulk_live.mine FOR EACH ROW "
       "SET NEW.id = NEW.id + 1");
  const std::string staging = names_->StagingPrefix("bulk_live");
  internal::TEST_SetBeforeStatement([&](const std::string& sql) {
    if (sql.starts_with("RENAME TABLE `" + staging)) {
      EXPECT_FALSE(servers_->KillHost());
    }
  });
  base::ScopeExit unhook([] { internal::TEST_SetBeforeStatement({}); });
  const base::Error err = BothPhases(servers_->fs());
  internal::TEST_SetBeforeStatement({});
  const std::string hold = names_->Hold("bulk_live");
  EXPECT_THAT(err.Message(),
              HasSubstr("database bulk_live waits in " + hold + " (its tables and events) and " +
                        names_->Kept("bulk_live") +
                        " (its views, routines and triggers); the next restore of bulk_live "
                        "finishes it: RENAME TABLE `" +
                        staging));
  ASSERT_EQ(servers_->RestartHost(), "");
  EXPECT_EQ(Checksum(Host(), hold, "a_small"), live_sum_);
  EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM " + hold), (Lines{"a_small", "mine"}));
  EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM bulk_live"), Lines{});

  ASSERT_FALSE(BothPhases(servers_->fs()));
  ExpectBackupRestored();
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// A small database with something of every kind, its events on and off, restored beside a live
// one that has its own, the host's server killed before each statement of the restore's steps:
// of each class of statement its first and its second (partway through a class: one event moved
// aside and the next not), and while its definitions are read. The run's error names the
// database's state and the statement; the next restore finishes it, and the database is then the
// backup's, its definitions with their definers, statuses and SQL modes.
class KilledAtEachStatementTest : public InterruptedRestoreTest {
 protected:
  // Where a restore is: the live database's definitions, tables and events moving aside (and the
  // staging database made before them), the panel done and everything coming back, phase two
  // up to the swap, and after the swap.
  enum class Step { kAside, kBack, kSwap, kAfterSwap };

  // The events run, as on most hosts.
  static void SetUpTestSuite() {
    testing::RecoveryServersOptions options;
    options.host_server_args = {"--event-scheduler=ON"};
    StartServers(options);
  }

  void SetUp() override {
    InterruptedRestoreTest::SetUp();
    if (HasFatalFailure()) return;
    config().LegacyDBRestore = false;
    Fill(servers_->BackupPool(), "few", "backup");
    if (HasFatalFailure()) return;
    wanted_ = Fingerprint(servers_->BackupPool(), "few");
    TEST_SetAfterSwap([this] { step_ = Step::kAfterSwap; });
  }
  void TearDown() override {
    TEST_SetAfterSwap({});
    internal::TEST_SetBeforeStatement({});
    if (servers_ != nullptr) {
      Exec(servers_->BackupPool(), "DROP DATABASE IF EXISTS few");
      Exec(Host(), "DROP DATABASE IF EXISTS few_live");
    }
    InterruptedRestoreTest::TearDown();
  }

  static void Fill(core::SqlPool& pool, const std::string& db, const std::string& rows) {
    const std::string q = core::QuoteIdentifier(db);
    Exec(pool, "DROP DATABASE IF EXISTS " + q);
    Exec(pool, "CREATE DATABASE " + q);
    // The triggers made from within the database, as an application makes them.
    auto conn = pool.Conn(nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    const auto in_db = [&](const std::string& sql) {
      auto done = (*conn)->Exec(nullptr, sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
    };
    in_db("USE " + q);
    Exec(pool, "CREATE TABLE " + q + ".a (id INT PRIMARY KEY, v VARCHAR(16)) ENGINE=InnoDB");
    Exec(pool, "INSERT INTO " + q + ".a SELECT seq, '" + rows + "' FROM " + q + ".seq_1_to_20");
    Exec(pool, "CREATE TABLE " + q + ".m (id INT) ENGINE=MyISAM");
    Exec(pool, "INSERT INTO " + q + ".m VALUES (1), (2)");
    Exec(pool, "CREATE TABLE " + q + ".r (id INT PRIMARY KEY, v VARCHAR(16)) ENGINE=Aria");
    Exec(pool, "INSERT INTO " + q + ".r VALUES (1, '" + rows + "')");
    // Aria keeps its pages in its own cache: on disk, as in a backup's snapshot, once flushed.
    Exec(pool, "FLUSH TABLES " + q + ".r");
    Exec(pool, "CREATE TABLE " + q + ".n (id INT, body TEXT, FULLTEXT (body)) ENGINE=InnoDB");
    Exec(pool, "INSERT INTO " + q + ".n VALUES (1, '" + rows + "')");
    in_db("CREATE TRIGGER a_bi BEFORE INSERT ON a FOR EACH ROW SET NEW.v = '" + rows + "'");
    in_db("CREATE TRIGGER a_bi2 BEFORE INSERT ON a FOR EACH ROW FOLLOWS a_bi SET NEW.id = 1");
    Exec(pool, "CREATE VIEW " + q + ".low AS SELECT id FROM " + q + ".a WHERE id < 3");
    Exec(pool, "CREATE VIEW " + q + ".low_ids AS SELECT id FROM " + q + ".low");
    Exec(pool, "CREATE PROCEDURE " + q + ".p_" + rows + "() SELECT COUNT(*) FROM a");
    Exec(pool, "CREATE FUNCTION " + q + ".f() RETURNS VARCHAR(16) RETURN '" + rows + "'");
    Exec(pool, "CREATE EVENT " + q + ".on_" + rows +
                   " ON SCHEDULE EVERY 1 DAY DO DELETE FROM a WHERE id < 0");
    Exec(pool, "CREATE EVENT " + q + ".off ON SCHEDULE EVERY 1 HOUR DISABLE DO DELETE FROM m");
  }

  // What a restore brings back, the database's own name left out.
  static Lines Fingerprint(core::SqlPool& pool, const std::string& db) {
    const auto where = [&](const char* column) {
      return " FROM information_schema." + std::string(column) + "S WHERE " + column + "_SCHEMA='" +
             db + "' ORDER BY 1";
    };
    Lines out;
    for (const std::string& sql :
         {"SELECT TABLE_NAME, TABLE_TYPE, ENGINE" + where("TABLE"),
          "SELECT ROUTINE_NAME, ROUTINE_TYPE, DEFINER, SQL_MODE, ROUTINE_DEFINITION" +
              where("ROUTINE"),
          "SELECT TABLE_NAME, DEFINER, REPLACE(VIEW_DEFINITION, '`" + db + "`.', '')" +
              std::string(" FROM information_schema.VIEWS WHERE TABLE_SCHEMA='") + db +
              "' ORDER BY 1",
          "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_ORDER, DEFINER, SQL_MODE, "
          "ACTION_STATEMENT" +
              where("TRIGGER"),
          "SELECT EVENT_NAME, STATUS, DEFINER, SQL_MODE, EVENT_DEFINITION, INTERVAL_FIELD, "
          "CHARACTER_SET_CLIENT, COLLATION_CONNECTION" +
              where("EVENT")}) {
      for (const std::string& row : Rows(pool, sql)) out.push_back(row);
    }
    for (const char* t : {"a", "m", "n", "r"}) out.push_back(Checksum(pool, db, t));
    return out;
  }

  // How the host goes down at a kill point and comes back: its server crashes here.
  virtual void Interrupt() { EXPECT_FALSE(servers_->KillHost()); }
  virtual std::string Restart() { return servers_->RestartHost(); }
  // The live database, long there on the host.
  virtual void FillLive() { Fill(Host(), "few_live", "live"); }
  // Of each class of statement, the first how many are kill points.
  virtual int PointsOfEachClass() const { return 2; }

  // Both phases of few_live's restore, phase two through `fs`.
  base::Error Restore(base::FileSystem& fs) {
    step_ = Step::kAside;
    backup_read_ = Read::kNotYet;
    auto staged =
        LoadDatabaseBesideLive(servers_->fs(), config(), servers_->server().innodb_file_per_table,
                               "few_live", "few", [this] {
                                 Exec(Host(), "DROP DATABASE few_live");
                                 Exec(Host(), "CREATE DATABASE few_live");
                                 step_ = Step::kBack;
                                 return base::Error();
                               });
    if (!staged) return staged.error();
    step_ = Step::kSwap;
    if (base::Error err =
            ProcessInnoDBTables(servers_->fs(), config(), (*staged)->tables().innodb, "few")) {
      return err;
    }
    return RecoverDatabasePhaseTwo(base::Context::Background(), fs, config(),
                                   {{"acct", {{"few_live", ForPhaseTwo(std::move(*staged))}}}});
  }

  // Once the live events have written into few_live.ticks, the restore, held after its swap for
  // longer than any event here takes to run: a live one let through would write into the
  // backup's tables meanwhile. It brings back the backup's database.
  void RestoreWhileTheLiveEventsRun() {
    const std::string tick = "SELECT 1 FROM few_live.ticks LIMIT 1";
    for (int i = 0; i < 100 && Rows(Host(), tick).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(Rows(Host(), tick), Lines{"1"});
    TEST_SetAfterSwap([this] {
      step_ = Step::kAfterSwap;
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    const base::Error err = Restore(servers_->fs());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Fingerprint(Host(), "few_live"), wanted_);
  }

  // A statement's step and class: its first words up to its first name or value, and for a
  // definition made again, what it makes.
  std::string ClassOf(const std::string& sql) const {
    static const char* const kSteps[] = {"aside", "back", "swap", "after the swap"};
    std::string words;
    std::size_t start = 0;
    for (int n = 0; n < 3 && start < sql.size(); ++n) {
      const std::size_t end = std::min(sql.find(' ', start), sql.size());
      const std::string word = sql.substr(start, end - start);
      const std::size_t cut = word.find_first_of("`?=(");
      if (cut != 0) words += (words.empty() ? "" : " ") + word.substr(0, cut);
      if (cut != std::string::npos) break;
      start = end + 1;
    }
    if (words.starts_with("CREATE")) {
      for (const char* kind : {"VIEW", "TRIGGER", "PROCEDURE", "FUNCTION", "EVENT"}) {
        if (sql.find(" " + std::string(kind) + " ") != std::string::npos) {
          words += " " + std::string(kind);
          break;
        }
      }
    }
    return std::string(kSteps[static_cast<int>(step_)]) + ": " + words;
  }

  // Whether `sql`, seen next, reads the backup's definitions on the private server (the first a
  // run reads, before any of the host's): no kill point of the host's, whose next one it is.
  bool OnTheBackup(const std::string& sql) {
    if (backup_read_ == Read::kDone) return false;
    if (backup_read_ == Read::kNotYet) {
      if (!sql.starts_with("SET SESSION character_set_results=binary")) return false;
      backup_read_ = Read::kUnderWay;
      return true;
    }
    if (sql.starts_with("SET SESSION character_set_results=?")) backup_read_ = Read::kDone;
    return true;
  }

  // The statements of a whole restore of the live database that are in `steps`: each class with
  // its first and, where it has one, its second, in the order the restore runs them.
  std::vector<std::pair<std::string, int>> KillPoints(const std::set<Step>& steps) {
    FillLive();
    std::vector<std::pair<std::string, int>> out;
    std::map<std::string, int> seen;
    internal::TEST_SetBeforeStatement([&](const std::string& sql) {
      if (OnTheBackup(sql) || !steps.contains(step_)) return;
      // Whenever a kill may come, the tenant's database holds none of the restore's tables.
      EXPECT_EQ(Rows(Host(),
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                     "TABLE_SCHEMA='few_live' AND TABLE_NAME LIKE '\\_tarvo\\_%'"),
                Lines{})
          << "before " << sql;
      const std::string kind = ClassOf(sql);
      const int n = ++seen[kind];
      if (n <= PointsOfEachClass()) out.emplace_back(kind, n);
    });
    const base::Error err = Restore(servers_->fs());
    internal::TEST_SetBeforeStatement({});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Fingerprint(Host(), "few_live"), wanted_);
    return out;
  }

  // After a kill at `at` (`statement` running) that failed the run with `killed`.
  void ExpectFinishedByTheNextRestore(const std::string& at, const std::string& statement,
                                      const base::Error& killed) {
    SCOPED_TRACE(at);
    const std::string text = killed.Message();
    // The database's state (the lock is taken before any change)...
    EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("database few_live is as it was"),
                                       HasSubstr("; the next restore of few_live finishes it"),
                                       HasSubstr("locking database few_live failed")));
    // ... and the statement. One whose failure the run goes on from (the staging database's drop,
    // once done) is named by the lock's check that follows it.
    EXPECT_THAT(text,
                ::testing::AnyOf(
                    HasSubstr(statement.substr(0, 60)),
                    HasSubstr("the restore lock of database few_live was lost; its session: ")));
    ASSERT_EQ(Restart(), "");
    const base::Error err = Restore(servers_->fs());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Fingerprint(Host(), "few_live"), wanted_);
    ExpectSameFingerprint(RecoveryServersTest::Fingerprint(Host(), "few_live"),
                          RecoveryServersTest::Fingerprint(servers_->BackupPool(), "few"));
    EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  }

  // A kill at each of KillPoints(steps), each followed by the next restore.
  void KillAtEachStatementOf(const std::set<Step>& steps) {
    const auto points = KillPoints(steps);
    ASSERT_FALSE(points.empty());
    for (const auto& point : points) {
      // Plain names: clang 14 lets no lambda capture a structured binding.
      const std::string& kind = point.first;
      const int nth = point.second;
      const std::string at = kind + " #" + std::to_string(nth);
      FillLive();
      std::map<std::string, int> seen;
      std::string statement;
      internal::TEST_SetBeforeStatement([&](const std::string& sql) {
        if (OnTheBackup(sql) || !statement.empty() || !steps.contains(step_) ||
            ClassOf(sql) != kind || ++seen[kind] != nth) {
          return;
        }
        statement = sql;
        Interrupt();
      });
      const base::Error killed = Restore(servers_->fs());
      internal::TEST_SetBeforeStatement({});
      ASSERT_FALSE(statement.empty()) << at << " not reached";
      if (!killed) {
        // Once the run has succeeded (its lock let go last): what it reported survives.
        SCOPED_TRACE(at);
        ASSERT_EQ(Restart(), "");
        EXPECT_EQ(Fingerprint(Host(), "few_live"), wanted_);
        continue;
      }
      ExpectFinishedByTheNextRestore(at, statement, killed);
      if (HasFatalFailure()) return;
    }
  }

  Lines wanted_;
  Step step_ = Step::kAside;
  enum class Read { kNotYet, kUnderWay, kDone } backup_read_ = Read::kNotYet;
};

TEST_F(KilledAtEachStatementTest, WhileTheLiveDatabaseMovesAside) {
  KillAtEachStatementOf({Step::kAside});
}

TEST_F(KilledAtEachStatementTest, WhileItComesBackAndAtTheSwap) {
  KillAtEachStatementOf({Step::kBack, Step::kSwap});
}

TEST_F(KilledAtEachStatementTest, AfterTheSwapAndDuringTheLoads) {
  KillAtEachStatementOf({Step::kAfterSwap});
  if (HasFatalFailure()) return;
  Fill(Host(), "few_live", "live");
  MidLoadFs fs(
      servers_->fs(), "few", 0, [] { EXPECT_FALSE(servers_->KillHost()); }, "definitions");
  const base::Error killed = Restore(fs);
  ASSERT_TRUE(fs.hooked());
  // The statement that found the server gone is one of those tried above.
  ExpectFinishedByTheNextRestore("the read of the definitions", "", killed);
}

// Hundreds of events and many triggers, as on a busy host: the server killed while a statement
// partway through the events runs (it may have done it or not), in their move aside, their putting
// back and the making of the backup's after the swap.
TEST_F(KilledAtEachStatementTest, ManyEventsKilledPartwayThroughTheirMove) {
  const auto add = [](core::SqlPool& pool, const std::string& db) {
    const std::string q = core::QuoteIdentifier(db);
    for (int i = 0; i < 300; ++i) {
      Exec(pool, fmt::format("CREATE EVENT {}.e{:04d} ON SCHEDULE EVERY 1 DAY STARTS "
                             "CURRENT_TIMESTAMP + INTERVAL 1 DAY DO DELETE FROM m WHERE id < 0",
                             q, i));
    }
    auto conn = pool.Conn(nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec(nullptr, "USE " + q).ok());
    for (int i = 0; i < 60; ++i) {
      auto done = (*conn)->Exec(
          nullptr,
          fmt::format("CREATE TRIGGER t{:04d} AFTER UPDATE ON a FOR EACH ROW SET @x = {}", i, i));
      ASSERT_TRUE(done.ok()) << done.error().Message();
    }
  };
  add(servers_->BackupPool(), "few");
  if (HasFatalFailure()) return;
  wanted_ = Fingerprint(servers_->BackupPool(), "few");
  for (const Step step : {Step::kAside, Step::kBack, Step::kAfterSwap}) {
    Fill(Host(), "few_live", "live");
    add(Host(), "few_live");
    if (HasFatalFailure()) return;
    int moved = 0;
    std::string statement;
    std::thread killer;
    internal::TEST_SetBeforeStatement([&](const std::string& sql) {
      const bool event = step == Step::kAfterSwap ? ClassOf(sql).ends_with(" EVENT")
                                                  : sql.starts_with("EXECUTE tarvo_event_move");
      if (step_ != step || !event || ++moved != 150) return;
      statement = sql;
      killer = std::thread([] { EXPECT_FALSE(servers_->KillHost()); });
    });
    const base::Error killed = Restore(servers_->fs());
    internal::TEST_SetBeforeStatement({});
    ASSERT_TRUE(killer.joinable()) << ClassOf(statement) << " not reached";
    killer.join();
    // The kill may land on a later statement of the move, or just before the restore's end.
    if (!killed) {
      ASSERT_EQ(servers_->RestartHost(), "");
      EXPECT_EQ(Fingerprint(Host(), "few_live"), wanted_);
      continue;
    }
    // Whichever statement the kill landed on is named.
    ExpectFinishedByTheNextRestore(fmt::format("event 150 in step {}", static_cast<int>(step)), "",
                                   killed);
    if (HasFatalFailure()) return;
  }
}

// A busy host's schedule: hundreds of events each firing every second and writing in their own
// database, in the backup and in the live database alike, the scheduler on throughout. The
// restore brings every event back with its status and definition, and no live event writes into
// the backup's tables once they are in place.
TEST_F(KilledAtEachStatementTest, HundredsOfEventsFiringEverySecond) {
  const auto add = [](core::SqlPool& pool, const std::string& db, const std::string& who) {
    const std::string q = core::QuoteIdentifier(db);
    Exec(pool, "CREATE TABLE " + q + ".ticks (who VARCHAR(8)) ENGINE=MyISAM");
    for (int i = 0; i < 300; ++i) {
      Exec(pool, fmt::format("CREATE EVENT {}.s{:04d} ON SCHEDULE EVERY 1 SECOND DO "
                             "INSERT INTO ticks VALUES ('{}')",
                             q, i, who));
    }
  };
  add(servers_->BackupPool(), "few", "backup");
  if (HasFatalFailure()) return;
  wanted_ = Fingerprint(servers_->BackupPool(), "few");
  Fill(Host(), "few_live", "live");
  add(Host(), "few_live", "live");
  if (HasFatalFailure()) return;
  RestoreWhileTheLiveEventsRun();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Rows(Host(), "SELECT COUNT(*) FROM few_live.ticks WHERE who = 'live'"), Lines{"0"});
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// A live event whose run was under way when the events stopped, sleeping before it writes: the
// swap waits for it, and it writes into the live tables, not into the backup's.
TEST_F(KilledAtEachStatementTest, ARunUnderWayAtTheSwapEndsBeforeIt) {
  Exec(servers_->BackupPool(), "CREATE TABLE few.ticks (who VARCHAR(8)) ENGINE=MyISAM");
  wanted_ = Fingerprint(servers_->BackupPool(), "few");
  Fill(Host(), "few_live", "live");
  if (HasFatalFailure()) return;
  Exec(Host(), "CREATE TABLE few_live.ticks (who VARCHAR(8)) ENGINE=MyISAM");
  Exec(Host(),
       "CREATE EVENT few_live.slow ON SCHEDULE EVERY 1 SECOND DO BEGIN DO SLEEP(1.5); "
       "INSERT INTO few_live.ticks VALUES ('live'); END");
  RestoreWhileTheLiveEventsRun();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Rows(Host(), "SELECT COUNT(*) FROM few_live.ticks"), Lines{"0"});
}

// Runs of the live events that outlast the wait for them: the swap does not happen, and the
// events run again, the live database as it was.
TEST_F(KilledAtEachStatementTest, RunsOutlastingTheirWaitLeaveTheDatabaseAsItWas) {
  Fill(Host(), "few_live", "live");
  if (HasFatalFailure()) return;
  Exec(Host(), "CREATE EVENT few_live.slow ON SCHEDULE EVERY 1 SECOND DO DO SLEEP(2)");
  const Lines live = Fingerprint(Host(), "few_live");
  const std::string runs =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND='Connect' AND "
      "DB='few_live'";
  for (int i = 0; i < 100 && Rows(Host(), runs) == Lines{"0"}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Rows(Host(), runs), Lines{"0"});
  internal::TEST_SetEventRunsLimit(std::chrono::milliseconds(300));
  const base::Error err = Restore(servers_->fs());
  internal::TEST_SetEventRunsLimit(std::chrono::minutes(2));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("database few_live is as it was; putting the backup's "
                                       "tables in its place failed: runs of the events of "
                                       "few_live were still under way after "));
  EXPECT_EQ(Fingerprint(Host(), "few_live"), live);
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// A statement kept waiting by the host's server says so, and what for: the table lock of
// mysql.event, which every run of an event takes too.
TEST_F(KilledAtEachStatementTest, AStatementWaitingForTheEventsLockSaysSo) {
  auto holder = Host().Conn(nullptr);
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  auto reader = Host().Conn(nullptr);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  ASSERT_TRUE((*holder)->Exec(nullptr, "LOCK TABLES mysql.event WRITE").ok());
  internal::TEST_SetSlowStatementAfter(std::chrono::milliseconds(200));
  base::testing::LogCapture log;
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE((*holder)->Exec(nullptr, "UNLOCK TABLES").ok());
  });
  auto names = internal::Column(
      **reader, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=?", {"few"});
  unlock.join();
  internal::TEST_SetSlowStatementAfter(std::chrono::seconds(30));
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_THAT(log.Text(), HasSubstr("still waiting for the host's server after "));
  EXPECT_THAT(log.Text(), HasSubstr(" s (for the table lock of mysql.event, which each run of any "
                                    "of the server's events takes too): SELECT EVENT_NAME FROM "
                                    "information_schema.EVENTS"));
}

// A swap the server refuses (a staged table gone just before it): the live database, set aside
// for it, comes back, its tables, triggers and events each with its status and definition.
TEST_F(KilledAtEachStatementTest, ARefusedSwapPutsTheLiveDatabaseBack) {
  Fill(Host(), "few_live", "live");
  if (HasFatalFailure()) return;
  const Lines live = Fingerprint(Host(), "few_live");
  const std::string staging = names_->StagingPrefix("few_live");
  internal::TEST_SetBeforeStatement([&](const std::string& sql) {
    if (step_ != Step::kSwap || !sql.starts_with("RENAME TABLE `" + staging)) return;
    for (const std::string& db :
         Rows(Host(), "SHOW DATABASES LIKE '" + names_->StagingLike("few_live") + "'")) {
      Exec(Host(), "DROP TABLE " + core::QuoteIdentifier(db) + ".m");
    }
  });
  const base::Error err = Restore(servers_->fs());
  internal::TEST_SetBeforeStatement({});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("database few_live is as it was; putting the backup's "
                                       "tables in its place failed"));
  EXPECT_EQ(Fingerprint(Host(), "few_live"), live);
  EXPECT_EQ(Rows(Host(),
                 "SELECT EVENT_NAME, STATUS FROM information_schema.EVENTS WHERE "
                 "EVENT_SCHEMA='few_live' ORDER BY 1"),
            (Lines{"off|DISABLED", "on_live|ENABLED"}));
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// The same restore through a power cut of the host at each step: the host's data directory on an
// image whose un-synced state the cut takes away, the server started again on what is left. The
// server starts whatever the cut found, the run's error names the database's state, and the next
// restore finishes it: every object's SHOW CREATE and every table's checksum the backup's. Of each
// class of statement its first alone, which names every step of the road.
class PowerCutAtEachStatementTest : public KilledAtEachStatementTest {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = testing::RecoveryServers::HostImageUnavailable();
    if (!unavailable_.empty()) return;
    testing::RecoveryServersOptions options;
    options.host_server_args = {"--event-scheduler=ON"};
    options.host_data_image = true;
    StartServers(options);
  }
  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
    KilledAtEachStatementTest::SetUp();
  }
  void Interrupt() override { EXPECT_EQ(servers_->CutPower(), ""); }
  std::string Restart() override { return servers_->StartAfterCut(); }
  void FillLive() override {
    KilledAtEachStatementTest::FillLive();
    ASSERT_EQ(servers_->SyncHost(), "");
  }
  int PointsOfEachClass() const override { return 1; }

  static inline std::string unavailable_;
};

TEST_F(PowerCutAtEachStatementTest, WhileTheLiveDatabaseMovesAsideAndComesBack) {
  KillAtEachStatementOf({Step::kAside, Step::kBack});
}

TEST_F(PowerCutAtEachStatementTest, AtEachStatementOfTheSwapAndAfterIt) {
  KillAtEachStatementOf({Step::kSwap, Step::kAfterSwap});
}

// The host's server killed while the panel re-creates the database, whose view and procedure
// wait aside with its tables: the run's error names where, and that the next restore finishes
// it. After the restart the next run puts everything back, then restores the backup's alone.
TEST_F(InterruptedRestoreTest, AHostCrashDuringTheRecreationIsFinishedByTheNextRestore) {
  Exec(Host(), "CREATE VIEW bulk_live.few AS SELECT id FROM bulk_live.a_small WHERE id < 3");
  Exec(Host(), "CREATE PROCEDURE bulk_live.tidy() DELETE FROM mine");
  auto killed = LoadDatabaseBesideLive(
      servers_->fs(), config(), servers_->server().innodb_file_per_table, "bulk_live", "bulk", [] {
        Exec(Host(), "DROP DATABASE bulk_live");
        EXPECT_FALSE(servers_->KillHost());
        return base::Error();
      });
  ASSERT_FALSE(killed.ok());
  EXPECT_THAT(killed.error().Message(),
              HasSubstr("database bulk_live waits in " + names_->Hold("bulk_live") +
                        " (its tables and events) and " + names_->Kept("bulk_live") +
                        " (its views, routines and triggers); the next restore of bulk_live "
                        "finishes it: "));
  ASSERT_EQ(servers_->RestartHost(), "");
  Lines recreated;
  auto staged = LoadDatabaseBesideLive(
      servers_->fs(), config(), servers_->server().innodb_file_per_table, "bulk_live", "bulk", [&] {
        recreated = Rows(Host(), "SHOW TABLES FROM bulk_live");
        Exec(Host(), "DROP DATABASE bulk_live");
        Exec(Host(), "CREATE DATABASE bulk_live");
        return base::Error();
      });
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  // The live database was whole again before the panel's recreate.
  EXPECT_EQ(recreated, Lines{"few"});
  EXPECT_EQ(Rows(Host(), "SELECT COUNT(*) FROM bulk_live.few"), Lines{"2"});
  const base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config(),
                              {{"acct", {{"bulk_live", ForPhaseTwo(std::move(*staged))}}}});
  ASSERT_FALSE(err) << err.Message();
  ExpectBackupRestored();
  EXPECT_EQ(Rows(Host(),
                 "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                 "ROUTINE_SCHEMA='bulk_live'"),
            Lines{});
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// The lock's session killed while the definitions load and the lock taken by a second run: the
// first run does not report the database restored.
TEST_F(InterruptedRestoreTest, ALockLostDuringTheDefinitionsLoadFailsTheRun) {
  Exec(servers_->BackupPool(), "CREATE VIEW bulk.small_ids AS SELECT id FROM bulk.a_small");
  auto staged = PhaseOne(servers_->fs());
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  std::shared_ptr<DatabaseRestoreLock> second;
  MidLoadFs fs(
      servers_->fs(), "bulk", 0,
      [&] {
        KillLockSession();
        auto taken = DatabaseRestoreLock::Take(Host(), *names_, "bulk_live");
        ASSERT_TRUE(taken.ok()) << taken.error().Message();
        second = *taken;
      },
      "definitions");
  const base::Error err =
      RecoverDatabasePhaseTwo(base::Context::Background(), fs, config(),
                              {{"acct", {{"bulk_live", ForPhaseTwo(std::move(*staged))}}}});
  ASSERT_TRUE(fs.hooked());
  EXPECT_TRUE(base::Is(err, kRestoreLockLost)) << err.Message();
  EXPECT_THAT(err.Message(),
              ::testing::StartsWith("database bulk_live holds the backup's tables but not yet all "
                                    "its routines, events, views and triggers; the next restore "
                                    "of bulk_live finishes it: the restore lock of database "
                                    "bulk_live was lost"));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Check());
}

// More tables than one export statement takes: each keeps its ".cfg" and no lock stays; a ".cfg"
// that cannot be set aside fails the run, the ones set aside before it back in place.
TEST_F(RecoveryTest, ManyTablesAreExportedWithTheirCfgKept) {
  using Lines = std::vector<std::string>;
  auto& config = servers_->config();
  core::SqlPool& backup = servers_->BackupPool();
  Exec(backup, "DROP DATABASE IF EXISTS exported");
  Exec(backup, "CREATE DATABASE exported");
  std::vector<TableData> tables;
  for (int i = 0; i < 300; ++i) {
    TableData t;
    t.Name = fmt::format("t{}", i);
    t.Engine = "InnoDB";
    tables.push_back(t);
    Exec(backup, fmt::format("CREATE TABLE exported.t{} (id INT PRIMARY KEY) ENGINE=InnoDB", i));
  }
  const std::string dir =
      base::JoinPath({config.MountPoint, config.BackupDb->DataDir(), "exported"});
  const auto cfgs = [&dir] {
    Lines out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.find(".cfg") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  Lines expected;
  for (const TableData& t : tables) expected.push_back(t.Name + ".cfg");
  std::sort(expected.begin(), expected.end());

  ASSERT_FALSE(ProcessInnoDBTables(servers_->fs(), config, tables, "exported"));
  EXPECT_EQ(cfgs(), expected);
  Exec(backup, "SET STATEMENT lock_wait_timeout=5 FOR INSERT INTO exported.t299 VALUES (1)");

  for (const std::string& name : expected) std::filesystem::remove(dir + "/" + name);
  base::testing::FaultFs fs(servers_->fs());
  fs.FailRename(dir + "/t270.cfg", EACCES);
  const base::Error err = ProcessInnoDBTables(fs, config, tables, "exported");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("t270.cfg"));
  // Those set aside before the failure are back; the unlock took the rest of their group's.
  Lines kept;
  for (int i = 0; i < 270; ++i) kept.push_back(fmt::format("t{}.cfg", i));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(cfgs(), kept);
  Exec(backup, "SET STATEMENT lock_wait_timeout=5 FOR INSERT INTO exported.t270 VALUES (1)");
  Exec(backup, "DROP DATABASE exported");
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
  TableData counter = table("counter", "InnoDB");
  counter.Sequence = true;
  auto split = SplitTables(
      config, PerTable(),
      {table("items", "InnoDB"), table("notes", "InnoDB", true), table("legacy", "MyISAM", true),
       table("history", "ARCHIVE"), table("session", "MEMORY"), table("cache", "MyRocks"), counter},
      "target", "shop");
  ASSERT_TRUE(split.ok()) << split.error().Message();
  EXPECT_THAT(Names(split->innodb), ElementsAre("items"));
  EXPECT_THAT(Names(split->files), ElementsAre("legacy"));
  EXPECT_THAT(Names(split->dump), ElementsAre("notes", "history", "cache", "counter"));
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
