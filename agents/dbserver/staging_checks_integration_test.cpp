// What a restore refuses before it changes anything on the host: a login that lacks a privilege
// the restore needs, and a data directory without room for the staged copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/login_privileges.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Lines = std::vector<std::string>;

class StagingChecksTest : public testing::RecoveryServersTest {
 protected:
  static core::SqlPool& Host() { return servers_->HostPool(); }
  // The live database `db` with one table of 5 rows.
  static void MakeLive(const std::string& db) {
    Exec(Host(), "DROP DATABASE IF EXISTS " + db);
    Exec(Host(), "CREATE DATABASE " + db);
    Exec(Host(), "CREATE TABLE " + db + ".mine (id INT PRIMARY KEY) ENGINE=InnoDB");
    Exec(Host(), "INSERT INTO " + db + ".mine SELECT seq FROM " + db + ".seq_1_to_5");
  }
  // LoadDatabaseBesideLive of `source` into `target`; the panel's recreate counted in `recreated`.
  static base::Error Stage(const std::string& target, const std::string& source, int& recreated) {
    auto staged =
        LoadDatabaseBesideLive(servers_->fs(), servers_->config(),
                               servers_->server().innodb_file_per_table, target, source, [&] {
                                 ++recreated;
                                 return base::Error();
                               });
    return staged ? base::Error() : staged.error();
  }
  static void ExpectUnchanged(const std::string& db) {
    EXPECT_EQ(Rows(Host(), "SELECT COUNT(*) FROM " + db + ".mine"), Lines{"5"});
    EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM " + db), Lines{"mine"});
    EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  }
};

// A login with every privilege but one the restore needs is told which, and what to grant,
// before the live database or anything beside it changes; a database missing on the host stays
// missing (the panel does not re-create it).
TEST_F(StagingChecksTest, ALoginLackingAPrivilegeIsToldWhatToGrantBeforeAnyChange) {
  Exec(Host(), "CREATE USER IF NOT EXISTS 'lacking'@'localhost' IDENTIFIED BY 'Lacking-1'");
  Exec(Host(), "CREATE ROLE IF NOT EXISTS restorer");
  base::ScopeExit drop_user([] {
    Exec(Host(), "DROP USER 'lacking'@'localhost'");
    Exec(Host(), "DROP ROLE restorer");
  });
  auto& config = servers_->config();
  core::DB* root = config.HostDb;
  base::ScopeExit put_back([&] { config.HostDb = root; });
  // LoadDatabaseBesideLive as that login, on a session of its own (its grants as they are now).
  const auto stage_as_lacking = [&](const std::string& target, int& recreated) {
    auto handle = core::NewDB(servers_->fs(), "",
                              [](base::FileSystem&, const std::string&, core::DatabaseServer& c) {
                                c.user = "lacking";
                                c.password = "Lacking-1";
                                return base::Error();
                              });
    if (!handle) return handle.error();
    config.HostDb = handle->get();
    base::Error err = Stage(target, "shop", recreated);
    config.HostDb = root;
    (*handle)->Close();
    return err;
  };
  MakeLive("shop_live");
  for (std::string_view privilege : kRestoreLoginPrivileges) {
    SCOPED_TRACE(privilege);
    Exec(Host(), "GRANT ALL PRIVILEGES ON *.* TO 'lacking'@'localhost'");
    Exec(Host(), "REVOKE " + std::string(privilege) + " ON *.* FROM 'lacking'@'localhost'");
    // PROCESS, as an admin met it: the target missing, so the panel would make it empty.
    const std::string target = privilege == "PROCESS" ? "shop_missing" : "shop_live";
    int recreated = 0;
    const base::Error err = stage_as_lacking(target, recreated);
    EXPECT_TRUE(base::Is(err, kLoginLacksPrivileges)) << err.Message();
    EXPECT_EQ(err.Message(),
              "the host's database login lacking@localhost lacks the " + std::string(privilege) +
                  " privilege on *.*, which the restore needs; grant it (GRANT " +
                  std::string(privilege) +
                  " ON *.* TO 'lacking'@'localhost') and restore again; database " + target +
                  " is as it was");
    EXPECT_EQ(recreated, 0);
    ExpectUnchanged("shop_live");
    EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE 'shop\\_missing'"), Lines{});
  }
  // Two missing are named together, in one grant.
  Exec(Host(), "GRANT ALL PRIVILEGES ON *.* TO 'lacking'@'localhost'");
  Exec(Host(), "REVOKE PROCESS, RELOAD ON *.* FROM 'lacking'@'localhost'");
  int recreated = 0;
  EXPECT_THAT(stage_as_lacking("shop_live", recreated).Message(),
              HasSubstr("lacks the RELOAD and PROCESS privileges on *.*, which the restore needs; "
                        "grant them (GRANT RELOAD, PROCESS ON *.* TO 'lacking'@'localhost')"));
  // Granted through its default role, they count as the login's own: the restore goes on.
  Exec(Host(), "GRANT PROCESS, RELOAD ON *.* TO restorer");
  Exec(Host(), "GRANT restorer TO 'lacking'@'localhost'");
  Exec(Host(), "SET DEFAULT ROLE restorer FOR 'lacking'@'localhost'");
  const base::Error staged = stage_as_lacking("shop_live", recreated);
  EXPECT_FALSE(base::Is(staged, kLoginLacksPrivileges)) << staged.Message();
  EXPECT_EQ(recreated, 1);
}

// A host data directory with about 40 MiB free.
class SmallHostTest : public StagingChecksTest {
 protected:
  static void SetUpTestSuite() {
    testing::RecoveryServersOptions options;
    options.host_free_bytes = 40 << 20;
    StartServers(options);
  }
};

// A backup database of some 10 MiB needs more room than that (with the margin for the load and the
// host's sites): refused with both figures, nothing changed.
TEST_F(SmallHostTest, TooLittleRoomForTheStagedCopyIsRefusedBeforeAnyChange) {
  core::SqlPool& backup = servers_->BackupPool();
  Exec(backup, "CREATE DATABASE roomy");
  base::ScopeExit drop([&] { Exec(backup, "DROP DATABASE roomy"); });
  Exec(backup, "CREATE TABLE roomy.t (id INT PRIMARY KEY, a CHAR(64), b CHAR(64)) ENGINE=InnoDB");
  Exec(backup, "INSERT INTO roomy.t SELECT seq, MD5(seq), MD5(-seq) FROM roomy.seq_1_to_60000");
  Exec(backup, "ANALYZE TABLE roomy.t");
  MakeLive("roomy_live");
  int recreated = 0;
  const base::Error err = Stage("roomy_live", "roomy", recreated);
  EXPECT_THAT(err.Message(),
              MatchesRegex("not enough room to restore database roomy_live: its tables take "
                           "[0-9]+\\.[0-9] MiB in the backup, and staging them beside the live "
                           "ones needs [0-9]+\\.[0-9] MiB free in the host's data directory "
                           "\\S+/host-data, which has (3[0-9]|40)\\.[0-9] MiB free; nothing was "
                           "changed"));
  EXPECT_EQ(recreated, 0);
  ExpectUnchanged("roomy_live");
}

}  // namespace
}  // namespace agent::dbserver
