// The pieces of a database restored beside the live one, against a private MariaDB server: the
// live tables kept aside while the panel drops and re-creates the database, the restore lock and
// its names, and a database dropped through the server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "agents/base/file_system.h"
#include "agents/base/scope_exit.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/dbserver/internal/innodb_checkpoint.h"
#include "agents/dbserver/staged_restore.h"

namespace agent::dbserver {
namespace {

using core::testing::MariadbSuiteTest;
using core::testing::MariadbTestServerOptions;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// The lock name of earlier versions: FNV-1a of the target, which anyone can compute.
std::string UnkeyedLockName(const std::string& target) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : target) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("tarvo_restore_{:016x}", hash);
}

class StagedRestoreTest : public MariadbSuiteTest<StagedRestoreTest> {
 public:
  static MariadbTestServerOptions ServerOptions() {
    MariadbTestServerOptions options;
    options.init_sql =
        "CREATE USER 'tenant'@'localhost' IDENTIFIED BY 'tenant-Pw1';\n"
        "GRANT ALL ON `tenant\\_%`.* TO 'tenant'@'localhost';\n"
        "CREATE USER 'watcher'@'localhost' IDENTIFIED BY 'watch-Pw1';\n"
        "GRANT PROCESS ON *.* TO 'watcher'@'localhost';\n";
    return options;
  }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = Pool("root", "");
    auto conn = pool_->Conn(nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = std::move(*conn);
    auto names = RestoreNames::Load(KeyFile());
    ASSERT_TRUE(names.ok()) << names.error().Message();
    names_.emplace(*names);
  }
  void TearDown() override {
    conn_.reset();
    if (pool_) (void)pool_->Close();
  }

  std::string KeyFile() const { return tmp_.Join("state/restore.key"); }
  std::unique_ptr<core::SqlPool> Pool(const std::string& user, const std::string& password) {
    auto pool = core::NewDBConnection(user, password, "", "", server_->SocketPath());
    EXPECT_TRUE(pool.ok()) << pool.error().Message();
    return pool.ok() ? std::move(*pool) : nullptr;
  }
  std::shared_ptr<DatabaseRestoreLock> Lock(const std::string& target) {
    auto lock = DatabaseRestoreLock::Take(*pool_, *names_, target);
    EXPECT_TRUE(lock.ok()) << lock.error().Message();
    return lock.ok() ? *lock : nullptr;
  }
  // Ends the session that holds `target`'s restore lock, as an administrator's KILL would.
  void KillLockSession(const std::string& target) {
    const Lines id = Rows("SELECT IS_USED_LOCK('" + names_->Lock(target) + "')");
    ASSERT_EQ(id.size(), 1u);
    Exec("KILL " + id[0]);
  }

  void Exec(const std::string& sql) {
    auto done = conn_->Exec(nullptr, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }
  Lines Rows(const std::string& sql) {
    Lines out;
    auto rows = conn_->Query(nullptr, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    if (!rows.ok()) return out;
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      EXPECT_FALSE((*rows)->Scan(row));
      out.push_back(row[0]);
    }
    core::CloseRows(**rows);
    return out;
  }
  void MakeLive(const std::string& db) {
    const std::string q = core::QuoteIdentifier(db);
    Exec("DROP DATABASE IF EXISTS " + q);
    Exec("CREATE DATABASE " + q);
    Exec("CREATE TABLE " + q + ".t (id INT PRIMARY KEY) ENGINE=InnoDB");
    Exec("INSERT INTO " + q + ".t SELECT seq FROM " + q + ".seq_1_to_9");
    Exec("CREATE TABLE " + q + ".m (id INT) ENGINE=MyISAM");
    Exec("CREATE TRIGGER " + q + ".t_bi BEFORE INSERT ON " + q + ".t FOR EACH ROW SET @x = 1");
    Exec("CREATE VIEW " + q + ".v AS SELECT id FROM " + q + ".t WHERE id > 5");
    Exec("CREATE PROCEDURE " + q + ".p() SELECT COUNT(*) FROM t");
    Exec("CREATE FUNCTION " + q + ".f() RETURNS INT RETURN 7");
    Exec("CREATE EVENT " + q + ".e ON SCHEDULE EVERY 1 DAY DO DELETE FROM t WHERE id < 0");
  }
  // What MakeLive made besides the tables, as "<kind> <name>".
  Lines Definitions(const std::string& db) {
    return Rows(
        "SELECT CONCAT(k, ' ', n) FROM (SELECT ROUTINE_TYPE k, ROUTINE_NAME n FROM "
        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA='" +
        db +
        "' UNION SELECT 'VIEW', TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA='" +
        db +
        "' UNION SELECT 'EVENT', EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA='" +
        db +
        "' UNION SELECT 'TRIGGER', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
        "TRIGGER_SCHEMA='" +
        db + "') d ORDER BY 1");
  }
  static inline const Lines kMadeBesideTables = {"EVENT e", "FUNCTION f", "PROCEDURE p",
                                                 "TRIGGER t_bi", "VIEW v"};

  base::testing::TempDir tmp_;
  base::OsFileSystem fs_;
  std::unique_ptr<core::SqlPool> pool_;
  std::unique_ptr<core::SqlConn> conn_;
  std::optional<RestoreNames> names_;
};

TEST_F(StagedRestoreTest, TheLiveTablesComeBackWhateverThePanelDid) {
  const struct {
    const char* name;
    Lines panel;        // what the panel runs
    const char* error;  // what it returns
  } cases[] = {
      {"recreated", {"DROP DATABASE `live-db`", "CREATE DATABASE `live-db`"}, ""},
      {"dropped then failed", {"DROP DATABASE `live-db`"}, "panel down"},
      {"failed at once", {}, "panel down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeLive("live-db");
    auto lock = Lock("live-db");
    ASSERT_NE(lock, nullptr);
    Lines during;
    const base::Error err = RecreateKeepingTables(fs_, server_->DataDir(), *conn_, *lock, [&] {
      during = Rows("SHOW FULL TABLES FROM `live-db` WHERE Table_type = 'BASE TABLE'");
      for (const std::string& sql : c.panel) Exec(sql);
      return *c.error ? base::NewError(c.error) : base::Error();
    });
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(during, Lines{});
    EXPECT_EQ(Rows("SHOW TABLES FROM `live-db`"), (Lines{"m", "t", "v"}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM `live-db`.t"), Lines{"9"});
    EXPECT_EQ(Definitions("live-db"), kMadeBesideTables);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM `live-db`.v"), Lines{"4"});
    EXPECT_EQ(Rows("SELECT `live-db`.f()"), Lines{"7"});
    EXPECT_EQ(Rows("SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  }

  // A database that is not there yet is only made.
  Exec("DROP DATABASE IF EXISTS `new-db`");
  auto lock = Lock("new-db");
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(RecreateKeepingTables(fs_, server_->DataDir(), *conn_, *lock, [&] {
    Exec("CREATE DATABASE `new-db`");
    return base::Error();
  }));
  EXPECT_EQ(Rows("SHOW TABLES FROM `new-db`"), Lines{});
}

// With the event scheduler on, a live event waiting aside would run in the holding database, on
// the tables held there: each waits there disabled, and comes back with its status, its definer
// and the character set it was made under, also when a run whose lock was lost left it there.
TEST_F(StagedRestoreTest, TheLiveEventsWaitAsideDisabledAndComeBackAsTheyWere) {
  Exec("SET GLOBAL event_scheduler=ON");
  base::ScopeExit scheduler_off([&] { Exec("SET GLOBAL event_scheduler=OFF"); });
  const std::string hold = names_->Hold("evt-db");
  const auto events = [&](const std::string& db) {
    return Rows(
        "SELECT CONCAT_WS('|', EVENT_NAME, STATUS, DEFINER, CHARACTER_SET_CLIENT, "
        "COLLATION_CONNECTION, SQL_MODE) FROM information_schema.EVENTS WHERE EVENT_SCHEMA='" +
        db + "' ORDER BY EVENT_NAME");
  };
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lock lost" : "recreated");
    MakeLive("evt-db");
    Exec("CREATE TABLE `evt-db`.ticks (n INT)");
    Exec("CREATE EVENT `evt-db`.tick ON SCHEDULE EVERY 1 SECOND DO INSERT INTO ticks VALUES (1)");
    Exec("CREATE EVENT `evt-db`.off ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM t");
    Exec(
        "SET SESSION character_set_client=latin1, collation_connection=latin1_swedish_ci, "
        "sql_mode='ANSI_QUOTES'");
    Exec(
        "CREATE DEFINER='tenant'@'localhost' EVENT `evt-db`.`replica` ON SCHEDULE EVERY 1 "
        "SECOND DISABLE ON SLAVE DO DELETE FROM t");
    Exec("SET NAMES utf8mb4");
    Exec("SET SESSION sql_mode=DEFAULT");
    const Lines before = events("evt-db");
    ASSERT_EQ(before.size(), 4u);
    Lines aside;
    std::string ticks_aside;
    {
      auto lock = Lock("evt-db");
      ASSERT_NE(lock, nullptr);
      const base::Error err = RecreateKeepingTables(fs_, server_->DataDir(), *conn_, *lock, [&] {
        if (lost) KillLockSession("evt-db");
        Exec("DELETE FROM `" + hold + "`.ticks");
        ::sleep(2);
        ticks_aside = Rows("SELECT COUNT(*) FROM `" + hold + "`.ticks")[0];
        aside =
            Rows("SELECT STATUS FROM information_schema.EVENTS WHERE EVENT_SCHEMA='" + hold + "'");
        Exec("DROP DATABASE `evt-db`");
        Exec("CREATE DATABASE `evt-db`");
        return base::Error();
      });
      EXPECT_EQ(base::Is(err, kRestoreLockLost), lost) << err.Message();
    }
    EXPECT_EQ(ticks_aside, "0");
    EXPECT_EQ(aside, Lines(4, "DISABLED"));
    if (lost) {
      auto lock = Lock("evt-db");
      ASSERT_NE(lock, nullptr);
      EXPECT_FALSE(RecreateKeepingTables(fs_, server_->DataDir(), *conn_, *lock,
                                         [] { return base::Error(); }));
    }
    EXPECT_EQ(events("evt-db"), before);
    EXPECT_EQ(Rows("SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  }
}

// A lock whose session ends while the panel re-creates the database: another run may hold it by
// now, so the tables kept aside stay where they are, and the next run puts them back first.
TEST_F(StagedRestoreTest, ALockLostDuringTheRecreationLeavesTheTablesForTheNextRun) {
  MakeLive("lost-db");
  {
    auto lock = Lock("lost-db");
    ASSERT_NE(lock, nullptr);
    const base::Error err = RecreateKeepingTables(fs_, server_->DataDir(), *conn_, *lock, [&] {
      KillLockSession("lost-db");
      Exec("DROP DATABASE `lost-db`");
      Exec("CREATE DATABASE `lost-db`");
      return base::Error();
    });
    EXPECT_TRUE(base::Is(err, kRestoreLockLost)) << err.Message();
    EXPECT_THAT(err.Message(),
                HasSubstr("database lost-db waits in " + names_->Hold("lost-db") +
                          " (its tables and events) and " + names_->Kept("lost-db") +
                          " (its views, routines and triggers); the next restore of lost-db "
                          "finishes it: the restore lock of database lost-db was lost"));
    EXPECT_EQ(Rows("SHOW TABLES FROM `lost-db`"), Lines{});
    EXPECT_EQ(Definitions("lost-db"), Lines{});
    EXPECT_TRUE(base::Is(lock->Check(), kRestoreLockLost));
  }
  auto lock = Lock("lost-db");
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(
      RecreateKeepingTables(fs_, server_->DataDir(), *conn_, *lock, [] { return base::Error(); }));
  EXPECT_EQ(Rows("SHOW TABLES FROM `lost-db`"), (Lines{"m", "t", "v"}));
  EXPECT_EQ(Definitions("lost-db"), kMadeBesideTables);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM `lost-db`.t"), Lines{"9"});
  EXPECT_EQ(Rows("SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
}

// What a power cut leaves of a run's way aside: the keeping database's event statuses half there
// (their definition without their tablespace, the database on its way out), and a held table
// split from its definition (its files moved into the target, its definition left behind). The
// next run puts the table back whole and drops the keeping database with what is half there.
TEST_F(StagedRestoreTest, WhatACutLeavesHalfThereAsideIsFinished) {
  MakeLive("cut-db");
  const std::string hold = names_->Hold("cut-db");
  const std::string kept = names_->Kept("cut-db");
  const std::string data = server_->DataDir();
  Exec("DROP DATABASE IF EXISTS `" + hold + "`");
  Exec("DROP DATABASE IF EXISTS `" + kept + "`");
  Exec("CREATE DATABASE `" + hold + "`");
  Exec("CREATE DATABASE `" + kept + "`");
  Exec("CREATE TABLE `" + kept + "`.gone (name VARCHAR(64)) ENGINE=InnoDB");
  std::filesystem::copy_file(data + "/" + kept + "/gone.frm",
                             data + "/" + kept + "/event_statuses.frm");
  // Moving back from the holding database, its engine's side went and its definition stayed.
  Exec("DROP TRIGGER `cut-db`.t_bi");
  Exec("FLUSH TABLES");
  std::filesystem::rename(data + "/cut@002ddb/t.frm", data + "/" + hold + "/t.frm");
  Exec("FLUSH TABLES");
  ASSERT_FALSE(conn_->Exec(nullptr, "SELECT * FROM `" + kept + "`.event_statuses").ok());
  ASSERT_FALSE(conn_->Exec(nullptr, "SELECT * FROM `" + hold + "`.t").ok());

  auto lock = Lock("cut-db");
  ASSERT_NE(lock, nullptr);
  const base::Error err =
      RecreateKeepingTables(fs_, data, *conn_, *lock, [] { return base::Error(); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM `cut-db`.t"), Lines{"9"});
  EXPECT_EQ(Rows("SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  EXPECT_FALSE(std::filesystem::exists(data + "/" + kept));
}

// The lock session outlives a server's low idle time-outs, and a lock taken over by another
// session is told apart from one still held.
TEST_F(StagedRestoreTest, TheLockSessionKeepsItsLockAndKnowsWhenItIsGone) {
  Exec("SET GLOBAL wait_timeout=2, GLOBAL interactive_timeout=2");
  auto lock = Lock("idle-db");
  Exec("SET GLOBAL wait_timeout=28800, GLOBAL interactive_timeout=28800");
  ASSERT_NE(lock, nullptr);
  ::sleep(4);
  EXPECT_FALSE(lock->Check());

  KillLockSession("idle-db");
  auto other = pool_->Conn(nullptr);
  ASSERT_TRUE(other.ok());
  auto taken = (*other)->Query(nullptr, "SELECT GET_LOCK(?, 10)", {names_->Lock("idle-db")});
  ASSERT_TRUE(taken.ok());
  const base::Error lost = lock->Check();
  EXPECT_TRUE(base::Is(lost, kRestoreLockLost));
  EXPECT_THAT(lost.Message(),
              ::testing::StartsWith("the restore lock of database idle-db was lost"));
  // Going, it leaves the other session's lock alone.
  lock.reset();
  EXPECT_EQ(Rows("SELECT IS_USED_LOCK('" + names_->Lock("idle-db") + "') IS NOT NULL"), Lines{"1"});
}

// Any user may take a user lock: a tenant holding the name that anyone could compute for another
// account's database blocks nothing, and the names a run uses come from the key alone.
TEST_F(StagedRestoreTest, ATenantCanNeitherBlockNorShareTheRestoresNames) {
  auto tenant_pool = Pool("tenant", "tenant-Pw1");
  ASSERT_NE(tenant_pool, nullptr);
  auto tenant = tenant_pool->Conn(nullptr);
  ASSERT_TRUE(tenant.ok()) << tenant.error().Message();
  auto taken = (*tenant)->Query(nullptr, "SELECT GET_LOCK(?, 0)", {UnkeyedLockName("victim_shop")});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  auto lock = DatabaseRestoreLock::Take(*pool_, *names_, "victim_shop");
  EXPECT_TRUE(lock.ok()) << lock.error().Message();

  // A second run is still refused.
  auto second = DatabaseRestoreLock::Take(*pool_, *names_, "victim_shop");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), kDatabaseBeingRestored));

  // The same key file gives the same names; another key, other names.
  auto again = RestoreNames::Load(KeyFile());
  ASSERT_TRUE(again.ok());
  base::testing::TempDir other_dir;
  auto other = RestoreNames::Load(other_dir.Join("restore.key"));
  ASSERT_TRUE(other.ok());
  for (const std::string& target : Lines{"victim_shop", "tenant_shop", std::string(64, 'x')}) {
    SCOPED_TRACE(target);
    const Lines names = {names_->Lock(target), names_->Hold(target), names_->Outgoing(target),
                         names_->StagingPrefix(target) + "_0123456789abcdef"};
    for (const std::string& n : names) {
      EXPECT_LE(n.size(), 64u) << n;
      EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
    }
    EXPECT_EQ(names_->Lock(target), again->Lock(target));
    EXPECT_EQ(names_->StagingPrefix(target), again->StagingPrefix(target));
    EXPECT_NE(names_->Lock(target), other->Lock(target));
    EXPECT_NE(names_->Hold(target), other->Hold(target));
  }
  EXPECT_NE(names_->Hold("victim_shop"), names_->Hold("tenant_shop"));
}

// The key is root's own regular file of mode 0600, made once with its directory; anything else
// at its name is refused and left as it is.
TEST_F(StagedRestoreTest, TheKeyFileIsRootsOwnOrRefused) {
  struct stat st;
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(tmp_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string good = KeyFile();
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  } cases[] = {
      {"a link to root's key",
       [&](const std::string& p) { std::filesystem::create_symlink(good, p); },
       "it is a symbolic link"},
      {"readable by others",
       [&](const std::string& p) {
         std::filesystem::copy_file(good, p);
         ::chmod(p.c_str(), 0644);
       },
       "mode 0644, not 0600"},
      {"another user's",
       [&](const std::string& p) {
         std::filesystem::copy_file(good, p);
         ::chmod(p.c_str(), 0600);
         ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
       },
       "owned by uid 1000, not root"},
      {"a second name of root's key",
       [&](const std::string& p) { std::filesystem::create_hard_link(good, p); }, "2 links to it"},
      {"short",
       [&](const std::string& p) {
         std::ofstream(p) << "short";
         ::chmod(p.c_str(), 0600);
       },
       "5 bytes, not 32"},
      {"a directory", [&](const std::string& p) { std::filesystem::create_directory(p); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.Join(std::string("bad-") + std::to_string(&c - cases));
    c.make(path);
    auto names = RestoreNames::Load(path);
    ASSERT_FALSE(names.ok());
    EXPECT_TRUE(base::Is(names.error(), kUntrustedRestoreKey)) << names.error().Message();
    EXPECT_EQ(names.error().Message(), "restore key " + path + " refused: " + c.why);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
}

// Whoever may rename a directory on the key's path may move the key away: the key is refused,
// found or to be made, unless each directory is root's, no link and writable by root alone
// (sticky ones such as /tmp aside).
TEST_F(StagedRestoreTest, TheKeysDirectoriesAreRootsOwnOrRefused) {
  const std::string good = KeyFile();
  const auto with_key = [&](const std::string& dir) {
    std::filesystem::copy_file(good, dir + "/restore.key");
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> make;  // the refused directory
    const char* why;
    bool key_there;
  } cases[] = {
      {"a tenant's directory",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         EXPECT_EQ(::chown(d.c_str(), 1000, 1000), 0);
         with_key(d);
         return d;
       },
       "owned by uid 1000, not root", true},
      {"writable by all",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         ::chmod(d.c_str(), 0777);
         with_key(d);
         return d;
       },
       "writable by others (mode 0777)", true},
      {"a link to a tenant's directory",
       [&](const std::string& d) {
         const std::string tenant = d + "-tenant";
         std::filesystem::create_directory(tenant);
         with_key(tenant);
         EXPECT_EQ(::chown(tenant.c_str(), 1000, 1000), 0);
         std::filesystem::create_directory_symlink(tenant, d);
         return d;
       },
       "a symbolic link", true},
      {"a key still to be made below a tenant's directory",
       [&](const std::string& d) {
         std::filesystem::create_directory(d);
         EXPECT_EQ(::chown(d.c_str(), 1000, 1000), 0);
         return d;
       },
       "owned by uid 1000, not root", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.Join(std::string("dir-") + std::to_string(&c - cases));
    const std::string refused = c.make(dir);
    const std::string path = c.key_there ? dir + "/restore.key" : dir + "/new/restore.key";
    auto names = RestoreNames::Load(path);
    ASSERT_FALSE(names.ok());
    EXPECT_TRUE(base::Is(names.error(), kUntrustedRestoreKey)) << names.error().Message();
    EXPECT_EQ(names.error().Message(),
              "restore key " + path + " refused: its directory " + refused + " is " + c.why);
    // Nothing is made or moved there.
    EXPECT_EQ(std::filesystem::exists(path), c.key_there);
    EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
  }
}

// Files the server does not know keep a database's directory after its DROP: in one of the
// restore's own they go once the server has dropped what it knew, and the DROP runs again; in a
// tenant's they stay, named, but for what the server left of a definition it was writing. A DROP
// the server refuses for any other reason leaves every file, and the error names the database.
TEST_F(StagedRestoreTest, ADatabaseIsDroppedThroughTheServer) {
  const std::string own = "_tarvo_stray";
  const std::string dir = server_->DataDir() + "/" + own;
  Exec("DROP DATABASE IF EXISTS " + own);
  Exec("CREATE DATABASE " + own);
  Exec("CREATE TABLE " + own + ".t (id INT) ENGINE=InnoDB");
  Exec("INSERT INTO " + own + ".t VALUES (1)");
  std::filesystem::copy_file(dir + "/t.ibd", dir + "/failed_import.ibd");
  std::ofstream(dir + "/notes.txt") << "left by hand";
  EXPECT_FALSE(DropThroughServer(fs_, server_->DataDir(), *conn_, own));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(Rows("SHOW DATABASES LIKE '\\_tarvo\\_stray'"), Lines{});
  EXPECT_FALSE(DropThroughServer(fs_, server_->DataDir(), *conn_, own));

  const std::string tenant_dir = server_->DataDir() + "/stray_db";
  Exec("DROP DATABASE IF EXISTS stray_db");
  Exec("CREATE DATABASE stray_db");
  Exec("CREATE TABLE stray_db.t (id INT) ENGINE=InnoDB");
  std::ofstream(tenant_dir + "/notes.txt") << "the tenant's";
  std::ofstream(tenant_dir + "/v.frm~") << "a view's, unfinished";
  std::ofstream(tenant_dir + "/t.TRG-") << "";
  EXPECT_THAT(DropThroughServer(fs_, server_->DataDir(), *conn_, "stray_db").Message(),
              HasSubstr("holds files the server does not know (\"notes.txt\"), which are the "
                        "tenant's: remove them by hand"));
  EXPECT_TRUE(std::filesystem::exists(tenant_dir + "/notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(tenant_dir + "/v.frm~"));
  EXPECT_FALSE(std::filesystem::exists(tenant_dir + "/t.TRG-"));
  std::filesystem::remove(tenant_dir + "/notes.txt");
  EXPECT_FALSE(DropThroughServer(fs_, server_->DataDir(), *conn_, "stray_db"));
  EXPECT_FALSE(std::filesystem::exists(tenant_dir));

  // The tenant may not drop it: the server refuses, and nothing is touched.
  Exec("CREATE DATABASE stray_db");
  Exec("CREATE TABLE stray_db.t (id INT) ENGINE=InnoDB");
  auto tenant_pool = Pool("tenant", "tenant-Pw1");
  ASSERT_NE(tenant_pool, nullptr);
  auto tenant = tenant_pool->Conn(nullptr);
  ASSERT_TRUE(tenant.ok());
  const base::Error refused = DropThroughServer(fs_, server_->DataDir(), **tenant, "stray_db");
  EXPECT_THAT(refused.Message(),
              ::testing::StartsWith(
                  "dropping database stray_db failed; it stays for the next run to drop: "));
  EXPECT_TRUE(std::filesystem::exists(tenant_dir + "/t.ibd"));
  Exec("DROP DATABASE stray_db");
}

// The checkpoint passes what was logged before the wait, at once. A login that may not ask for one
// is told so, at once too, and what to grant: an idle server makes no checkpoint of its own.
TEST_F(StagedRestoreTest, TheWaitEndsOnceTheCheckpointHasPassedWhatWasLogged) {
  const auto log = [&] {
    auto rows = conn_->Query(nullptr, "SHOW ENGINE INNODB STATUS");
    std::vector<std::string> row;
    EXPECT_TRUE(rows.ok() && (*rows)->Next() && !(*rows)->Scan(row));
    if (rows.ok()) core::CloseRows(**rows);
    return row.empty() ? std::nullopt : internal::ParseInnodbLog(row.back());
  };
  auto watcher_pool = Pool("watcher", "watch-Pw1");
  ASSERT_NE(watcher_pool, nullptr);
  auto watcher = watcher_pool->Conn(nullptr);
  ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
  Exec("DROP DATABASE IF EXISTS ckpt");
  Exec("CREATE DATABASE ckpt");
  Exec("CREATE TABLE ckpt.t (id INT PRIMARY KEY, v CHAR(64)) ENGINE=InnoDB");
  const auto write = [&] {
    Exec(
        "INSERT INTO ckpt.t SELECT seq, MD5(seq) FROM ckpt.seq_1_to_20000 ON DUPLICATE KEY UPDATE "
        "v = MD5(v)");
  };
  write();
  const auto before = log();
  ASSERT_TRUE(before.has_value());
  ASSERT_LT(before->checkpoint, before->lsn);
  EXPECT_FALSE(internal::CheckCheckpointSwitch(*conn_));
  EXPECT_EQ(log()->checkpoint, before->checkpoint);
  EXPECT_FALSE(internal::WaitForCheckpoint(*conn_, std::chrono::minutes(2)));
  const auto after = log();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(after->checkpoint, before->lsn);

  write();
  const std::string refusal =
      "the host's database login watcher@localhost may not set innodb_log_checkpoint_now, which "
      "the restore needs so that what it restores is safe from a crash of the server; grant it "
      "the SUPER privilege (GRANT SUPER ON *.* TO 'watcher'@'localhost') and restore again";
  const base::Error refused = internal::CheckCheckpointSwitch(**watcher);
  EXPECT_TRUE(base::Is(refused, internal::kCheckpointRefused));
  EXPECT_EQ(refused.Message(), refusal);
  const base::Error waited = internal::WaitForCheckpoint(**watcher, std::chrono::minutes(2));
  EXPECT_TRUE(base::Is(waited, internal::kCheckpointRefused)) << waited.Message();
  Exec("DROP DATABASE ckpt");
}

}  // namespace
}  // namespace agent::dbserver
