// Dumps from the private server on a backup-root fixture loaded into a host MariaDB server, with
// real mariadb-dump and mariadb.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "agents/base/scope_exit.h"
#include "agents/base/testing/log_capture.h"
#include "agents/core/files/gzip.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DumpLoadTest : public testing::RecoveryServersTest {
 protected:
  static std::vector<std::string> DumpFiles() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(servers_->DumpDir())) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The table dumps of "shop" left in the dump directory.
  static std::vector<std::string> ShopTableDumps() {
    std::vector<std::string> out = DumpFiles();
    std::erase_if(out, [](const std::string& f) {
      return f.size() != 13 || !f.starts_with("shop") ||
             f.find_first_not_of("0123456789", 4) != std::string::npos;
    });
    return out;
  }
};

TEST_F(DumpLoadTest, DumpRouteTablesArriveWholeUnderAnotherName) {
  core::SqlPool& host = servers_->HostPool();
  Exec(host, "CREATE DATABASE `shop copy`");
  const std::vector<std::string> tables = {"items", "audit",  "notes",  "legacy",
                                           "cache", "export", "history"};
  const base::Error err =
      DumpDefault(servers_->fs(), servers_->config(), tables, {}, "shop", "shop copy");
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& t : tables) {
    SCOPED_TRACE(t);
    const std::string backup_sum = Checksum(servers_->BackupPool(), "shop", t);
    EXPECT_NE(backup_sum, "");
    EXPECT_EQ(Checksum(host, "shop copy", t), backup_sum);
  }
  // The table dump goes once it is loaded.
  EXPECT_THAT(DumpFiles(), ::testing::Each(Not(::testing::MatchesRegex("shop[0-9]{9}"))));
  // The triggers, routines and events come with the definitions, once the tables are in place.
  EXPECT_EQ(Rows(host,
                 "SELECT (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='shop copy') + (SELECT COUNT(*) FROM information_schema.ROUTINES "
                 "WHERE ROUTINE_SCHEMA='shop copy') + (SELECT COUNT(*) FROM "
                 "information_schema.EVENTS WHERE EVENT_SCHEMA='shop copy')"),
            std::vector<std::string>{"0"});
}

TEST_F(DumpLoadTest, DefinitionsLoadIntoARenamedTarget) {
  auto& config = servers_->config();
  base::FileSystem& fs = servers_->fs();
  auto broken = GetBrokenViews(servers_->BackupPool(), "shop");
  ASSERT_TRUE(broken.ok()) << broken.error().Message();
  EXPECT_EQ(*broken, std::set<std::string>{"broken"});
  const base::Error dumped = DumpDefinitions(fs, config, *broken, "shop");
  ASSERT_FALSE(dumped) << dumped.Message();
  struct stat st {};
  ASSERT_EQ(::lstat((servers_->DumpDir() + "/shop_definitions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The target holds the tables (as phase two leaves them), without triggers.
  core::SqlPool& host = servers_->HostPool();
  Exec(host, "CREATE DATABASE `shop-new`");
  base::ScopeExit drop([&] { (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS `shop-new`"); });
  Exec(host,
       "CREATE TABLE `shop-new`.items (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(64) NOT "
       "NULL, price DECIMAL(10,2) NOT NULL)");
  Exec(host,
       "CREATE TABLE `shop-new`.audit (id INT PRIMARY KEY AUTO_INCREMENT, item INT NOT NULL, "
       "action VARCHAR(16) NOT NULL)");
  auto conn = host.Conn(nullptr);
  ASSERT_TRUE(conn.ok());
  const base::Error loaded = LoadDefinitions(fs, config, **conn, "shop-new", "shop");
  ASSERT_FALSE(loaded) << loaded.Message();
  EXPECT_EQ(Rows(host,
                 "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                 "TABLE_SCHEMA='shop-new'"),
            std::vector<std::string>{"cheap"});
  EXPECT_EQ(Rows(host,
                 "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='shop-new' ORDER BY 1"),
            (std::vector<std::string>{"items_ai", "items_bu"}));
  EXPECT_EQ(Rows(host,
                 "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                 "EVENT_SCHEMA='shop-new'"),
            std::vector<std::string>{"nightly_purge"});
  // They fire in the target.
  Exec(host, "INSERT INTO `shop-new`.items (name, price) VALUES ('walnut', 2)");
  EXPECT_EQ(Rows(host, "SELECT action FROM `shop-new`.audit"), std::vector<std::string>{"insert"});
  Exec(host, "UPDATE `shop-new`.items SET name = 'pecan'");
  EXPECT_EQ(Rows(host, "SELECT name FROM `shop-new`.items"), std::vector<std::string>{"PECAN"});

  // A database whose definitions were never read fails.
  EXPECT_THAT(LoadDefinitions(fs, config, **conn, "elsewhere", "shop-3").Message(),
              HasSubstr("opening the definitions of shop-3 failed"));
}

// A tenant's own grants make a database whose name climbs out of the dump directory: its dumps
// stay inside under the encoded name, and files of that name outside are neither read nor replaced.
// A table named like an option stays a table.
TEST_F(DumpLoadTest, ADatabaseNameWithSlashesAndDotsStaysInsideTheDumpDirectory) {
  const std::string name = "web1_q/../../x";
  const std::string encoded = "web1_q@002f@002e@002e@002f@002e@002e@002fx";
  core::SqlPool& backup_pool = servers_->BackupPool();
  core::SqlPool& host_pool = servers_->HostPool();
  Exec(backup_pool, "CREATE USER 'web1'@'localhost' IDENTIFIED BY 'web1-Pass9'");
  Exec(backup_pool, "GRANT ALL PRIVILEGES ON `web1\\_%`.* TO 'web1'@'localhost'");
  base::ScopeExit drop([&] {
    (void)backup_pool.Exec(nullptr, "DROP USER IF EXISTS 'web1'@'localhost'");
    (void)backup_pool.Exec(nullptr, "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(name));
    (void)host_pool.Exec(nullptr, "DROP DATABASE IF EXISTS web1_restored");
  });
  const auto tenant = [](base::FileSystem&, const std::string&, core::DatabaseServer& client) {
    client.user = "web1";
    client.password = "web1-Pass9";
    return base::Error();
  };
  base::FileSystem& fs = servers_->fs();
  {
    auto as_tenant = core::NewDB(fs, servers_->root().path(), tenant);
    ASSERT_TRUE(as_tenant.ok());
    base::ScopeExit close([&] { (*as_tenant)->Close(); });
    auto conn = (**(*as_tenant)->Handler()).Conn(nullptr);
    ASSERT_TRUE(conn.ok());
    const auto exec = [&conn](const std::string& sql) {
      auto done = (*conn)->Exec(nullptr, sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
    };
    const std::string db = core::QuoteIdentifier(name);
    exec("CREATE DATABASE " + db);
    // As the tenant's site writes them: unqualified, inside the database.
    exec("USE " + db);
    exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL)");
    exec("INSERT INTO t SELECT seq, seq * 2 FROM seq_1_to_30");
    exec("CREATE VIEW big AS SELECT id FROM t WHERE v > 40");
    exec("CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.v + 1");
    // Taken as an option by the dump program, it would leave every table empty.
    exec("CREATE TABLE `--where=1=0` (id INT)");
    exec("INSERT INTO `--where=1=0` VALUES (5)");
  }
  // Where the name leads when joined to the dump directory as it is.
  const std::string outside = servers_->root().Join(servers_->config().RestoreDir);
  std::ofstream(outside + "/x_definitions") << "planted\n";

  auto& config = servers_->config();
  ASSERT_EQ(DumpDefinitions(fs, config, {}, name).Message(), "");
  EXPECT_THAT(DumpFiles(), ::testing::Contains(encoded + "_definitions"));
  Exec(host_pool, "CREATE DATABASE web1_restored");
  ASSERT_EQ(DumpDefault(fs, config, {"t", "--where=1=0"}, {}, name, "web1_restored").Message(), "");
  {
    auto conn = host_pool.Conn(nullptr);
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(LoadDefinitions(fs, config, **conn, "web1_restored", name).Message(), "");
  }

  std::ifstream planted(outside + "/x_definitions");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "planted\n");
  EXPECT_EQ(Checksum(host_pool, "web1_restored", "t"), Checksum(backup_pool, name, "t"));
  EXPECT_EQ(Rows(host_pool, "SELECT id FROM web1_restored.`--where=1=0`"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(Rows(host_pool,
                 "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                 "TABLE_SCHEMA='web1_restored'"),
            std::vector<std::string>{"big"});
  EXPECT_EQ(Rows(host_pool,
                 "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='web1_restored'"),
            std::vector<std::string>{"t_bi"});
}

// Both servers know a user whose password holds every character an option file treats specially.
TEST_F(DumpLoadTest, APasswordWithSpecialCharactersReachesTheDumpAndTheClient) {
  const std::string password = "it's \"q\" back\\slash #not; a $HOME sp ace \xc3\xbc\xe2\x82\xac";
  core::SqlPool& backup_pool = servers_->BackupPool();
  core::SqlPool& host_pool = servers_->HostPool();
  for (core::SqlPool* pool : {&backup_pool, &host_pool}) {
    auto made = pool->Exec(nullptr, "CREATE USER 'mover'@'localhost' IDENTIFIED BY ?", {password});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    Exec(*pool, "GRANT ALL PRIVILEGES ON *.* TO 'mover'@'localhost'");
  }
  base::ScopeExit drop_users([&] {
    for (core::SqlPool* pool : {&backup_pool, &host_pool}) {
      (void)pool->Exec(nullptr, "DROP USER IF EXISTS 'mover'@'localhost'");
    }
    (void)host_pool.Exec(nullptr, "DROP DATABASE IF EXISTS `moved`");
  });
  // As a panel's server information completes the credentials of both handles.
  const auto mover = [&password](base::FileSystem&, const std::string&,
                                 core::DatabaseServer& client) {
    client.user = "mover";
    client.password = password;
    return base::Error();
  };
  base::FileSystem& fs = servers_->fs();
  auto backup = core::NewDB(fs, servers_->root().path(), mover);
  auto host = core::NewDB(fs, "", mover);
  ASSERT_TRUE(backup.ok() && host.ok());
  base::ScopeExit close_handles([&] {
    (*backup)->Close();
    (*host)->Close();
  });
  ASSERT_EQ((*backup)->ClientParams().password, password);
  ASSERT_EQ((*host)->ClientParams().password, password);

  restoreenv::RestoreConfigBase config = servers_->config();
  config.BackupDb = backup->get();
  config.HostDb = host->get();
  Exec(host_pool, "CREATE DATABASE `moved`");
  base::testing::LogCapture log;
  const base::Error err = DumpDefault(fs, config, {"order-items"}, {}, "shop-2", "moved");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Rows(**(*backup)->Handler(), "SELECT CURRENT_USER()"),
            std::vector<std::string>{"mover@localhost"});
  const std::string sum = Checksum(backup_pool, "shop-2", "order-items");
  EXPECT_NE(sum, "");
  EXPECT_EQ(Checksum(host_pool, "moved", "order-items"), sum);
  EXPECT_THAT(log.Text(), Not(HasSubstr("back\\slash")));
  // No option file is left in the backup.
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(servers_->root().Join("/root"))) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{".my.cnf"});
}

// A table cut into key ranges arrives whole, without its triggers: loaded before the later ranges,
// they would write a log row for each of their rows.
TEST_F(DumpLoadTest, ATableMovedInKeyRangesArrivesWholeWithoutItsTriggers) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  base::ScopeExit drop([&] {
    TEST_SetRangeBytes(0);
    (void)backup.Exec(nullptr, "DROP TABLE IF EXISTS shop.ranged, shop.ranged_log");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS `shop ranged`");
  });
  Exec(backup, "CREATE TABLE shop.ranged (id BIGINT PRIMARY KEY, v VARCHAR(200) NOT NULL)");
  Exec(backup, "CREATE TABLE shop.ranged_log (id BIGINT NOT NULL)");
  // Keys below zero and a gap: the ranges follow the values, not the row count.
  Exec(backup,
       "INSERT INTO shop.ranged SELECT CAST(seq AS SIGNED) - 3000, REPEAT(MD5(seq), 5) FROM "
       "shop.seq_1_to_4000");
  Exec(backup, "INSERT INTO shop.ranged SELECT seq * 1000, 'far' FROM shop.seq_100_to_120");
  {
    auto conn = backup.Conn(nullptr);
    ASSERT_TRUE(conn.ok());
    for (const char* sql : {"USE shop",
                            "CREATE TRIGGER ranged_ai AFTER INSERT ON ranged FOR EACH "
                            "ROW INSERT INTO ranged_log VALUES (NEW.id)"}) {
      auto done = (*conn)->Exec(nullptr, sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
    }
  }
  Exec(backup, "ANALYZE TABLE shop.ranged");
  TEST_SetRangeBytes(64 << 10);
  Exec(host, "CREATE DATABASE `shop ranged`");
  base::testing::LogCapture log;
  const base::Error err = DumpDefault(servers_->fs(), servers_->config(), {"ranged", "ranged_log"},
                                      {}, "shop", "shop ranged");
  ASSERT_FALSE(err) << err.Message();
  // More dumps than tables: each logs its success.
  const std::string text = log.Text();
  int dumps = 0;
  for (auto at = text.find("Dump of shop successful"); at != std::string::npos;
       at = text.find("Dump of shop successful", at + 1)) {
    ++dumps;
  }
  EXPECT_GT(dumps, 2);

  EXPECT_EQ(Checksum(host, "shop ranged", "ranged"), Checksum(backup, "shop", "ranged"));
  EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM `shop ranged`.ranged"),
            std::vector<std::string>{"4021"});
  EXPECT_EQ(Rows(host, "SELECT COUNT(*) FROM `shop ranged`.ranged_log"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Rows(host,
                 "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='shop ranged'"),
            std::vector<std::string>{});
  EXPECT_THAT(DumpFiles(), ::testing::Each(Not(::testing::MatchesRegex("shop[0-9]{9}"))));
}

// A real handle whose dump of one table stops right after the rows of the table it was filling,
// and fails once `before_failing` returns: a dump cut short by a damaged
// page or a kill, all its rows' statements written.
class CutDump final : public core::DB {
 public:
  CutDump(core::DB& db, std::string table, std::function<void()> before_failing)
      : db_(db), table_(std::move(table)), before_failing_(std::move(before_failing)) {}
  bool CheckDialect(core::DbDialect d) override { return db_.CheckDialect(d); }
  core::DatabaseServer ClientParams() const override { return db_.ClientParams(); }
  void Close() override { db_.Close(); }
  std::string DataDir() const override { return db_.DataDir(); }
  base::Result<core::DbDialect> Dialect() override { return db_.Dialect(); }
  base::Result<core::SqlPool*> Handler() override { return db_.Handler(); }
  base::Result<bool> SupportedDbVersion(const core::VersionConstraints& c) override {
    return db_.SupportedDbVersion(c);
  }
  base::Error Dump(core::GzipWriter& out, const std::set<std::string>& ignore,
                   const std::vector<std::string>& args, const std::string& database,
                   bool legacy) override {
    if (args.back() != table_) return db_.Dump(out, ignore, args, database, legacy);
    exec::StringWriter compressed;
    core::GzipWriter whole(compressed, 1);
    if (base::Error err = db_.Dump(whole, ignore, args, database, legacy)) return err;
    if (base::Error err = whole.Close()) return err;
    exec::StringReader in(compressed.str());
    auto text = core::GzipReader::Open(in);
    if (!text) return text.error();
    exec::StringWriter plain;
    if (base::Error err = exec::Copy(**text, plain)) return err;
    // Where a kill during the rows leaves it: before the statements that follow them.
    const std::size_t keys = plain.str().find("ENABLE KEYS");
    const std::size_t cut = plain.str().rfind('\n', keys);
    if (keys == std::string::npos || cut == std::string::npos) {
      return base::NewError("no ENABLE KEYS in the dump");
    }
    std::string written = plain.str().substr(0, cut);
    // Comments that hardly compress: the compressor passes the rows on before the failure.
    std::mt19937_64 noise(7);
    for (int i = 0; i < 20000; ++i) written += fmt::format("-- {:016x}\n", noise());
    if (auto n = out.Write(written); !n) return n.error();
    before_failing_();
    (void)out.Close();
    return base::NewError("dump failed: cut short");
  }
  base::Error Load(exec::Reader& in, const std::string& database) override {
    return db_.Load(in, database);
  }

 private:
  core::DB& db_;
  const std::string table_;
  std::function<void()> before_failing_;
};

// The load takes a table's dump as it is written, and a dump that fails after its rows were
// loaded still fails the move, with its own error.
TEST_F(DumpLoadTest, ADumpThatFailsAfterItsRowsFailsTheMove) {
  core::SqlPool& host = servers_->HostPool();
  const auto inserts = [&host] {
    return Rows(host,
                "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                "VARIABLE_NAME='COM_INSERT'");
  };
  const std::vector<std::string> inserts_before = inserts();
  bool inserted = false;
  CutDump cut(*servers_->config().BackupDb, "audit", [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(inserted = inserts() != inserts_before) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  restoreenv::RestoreConfigBase config = servers_->config();
  config.BackupDb = &cut;
  Exec(host, "CREATE DATABASE `shop cut`");
  base::ScopeExit drop([&] {
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS `shop cut`");
    for (const std::string& f : ShopTableDumps()) stdfs::remove(servers_->DumpDir() + "/" + f);
  });
  const base::Error err = DumpDefault(servers_->fs(), config, {"audit"}, {}, "shop", "shop cut");
  EXPECT_TRUE(inserted);
  EXPECT_EQ(err.Message(), "dumpDatabaseTables of shop failed: dump failed: cut short");
  // The failed dump stays, written for speed: the gzip header's extra flags say "fastest", and
  // the small table's rows are stored, not compressed (the first block's type is 0).
  const std::vector<std::string> kept = ShopTableDumps();
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(servers_->DumpDir() + "/" + kept[0], std::ios::binary);
  std::string header(11, '\0');
  in.read(header.data(), 11);
  EXPECT_EQ(header[8], 4);
  EXPECT_EQ((header[10] >> 1) & 3, 0);
}

// A load that fails while the dump is still being written stops the dump: the move ends with the
// load's error and leaves no dump behind.
TEST_F(DumpLoadTest, ALoadThatFailsEndsTheDumpAndRemovesIt) {
  const base::Error err =
      DumpDefault(servers_->fs(), servers_->config(), {"items"}, {}, "shop", "shop absent");
  EXPECT_THAT(err.Message(), HasSubstr("load database failed"));
  EXPECT_THAT(err.Message(), HasSubstr("shop absent"));
  EXPECT_THAT(ShopTableDumps(), ::testing::IsEmpty());
}

// A dump directory without room: the dump fails with the file system's error and fails the move,
// also when the room runs out only as the dump ends, where the last blocks are written (all of
// them, bar the header, for this small table).
TEST_F(DumpLoadTest, AFullDumpDirectoryFailsTheMove) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  Exec(backup, "CREATE DATABASE roomy");
  Exec(backup, "CREATE TABLE roomy.t (id INT PRIMARY KEY, v CHAR(64) NOT NULL)");
  // About 11 KB of dump text, 6 KB compressed at the fastest level.
  Exec(backup, "INSERT INTO roomy.t SELECT seq, SHA2(seq, 256) FROM roomy.seq_1_to_150");
  Exec(host, "CREATE DATABASE roomy_copy");
  const std::string dir = servers_->DumpDir();
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k,mode=0750"), 0);
  base::ScopeExit clean([&] {
    ::umount2(dir.c_str(), MNT_DETACH);
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS roomy_copy");
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS roomy");
  });
  const base::Error err =
      DumpDefault(servers_->fs(), servers_->config(), {"t"}, {}, "roomy", "roomy_copy");
  EXPECT_THAT(err.Message(), HasSubstr("dumpDatabaseTables of roomy failed: "));
  EXPECT_THAT(err.Message(), HasSubstr("no space left on device"));
}

}  // namespace
}  // namespace agent::dbserver
