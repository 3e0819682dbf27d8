// What a restore refuses before it changes anything on the host: a login that may not make the
// restore safe from a crash, and a data directory without room for the staged copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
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

// A login with every privilege but SUPER may not set innodb_log_checkpoint_now: told so, with the
// grant it needs, before the live database or anything beside it changes.
TEST_F(StagingChecksTest, ALoginWithoutSuperIsToldWhatToGrantBeforeAnyChange) {
  Exec(Host(), "CREATE USER IF NOT EXISTS 'nosuper'@'localhost' IDENTIFIED BY 'No-super-1'");
  Exec(Host(), "GRANT ALL PRIVILEGES ON *.* TO 'nosuper'@'localhost'");
  Exec(Host(), "REVOKE SUPER ON *.* FROM 'nosuper'@'localhost'");
  MakeLive("shop_live");
  auto handle = core::NewDB(servers_->fs(), "",
                            [](base::FileSystem&, const std::string&, core::DatabaseServer& c) {
                              c.user = "nosuper";
                              c.password = "No-super-1";
                              return base::Error();
                            });
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  auto& config = servers_->config();
  core::DB* root = config.HostDb;
  config.HostDb = handle->get();
  base::ScopeExit put_back([&] {
    config.HostDb = root;
    (*handle)->Close();
  });
  int recreated = 0;
  const base::Error err = Stage("shop_live", "shop", recreated);
  EXPECT_EQ(err.Message(),
            "the host's database login nosuper@localhost may not set "
            "innodb_log_checkpoint_now, which the restore needs so that what it restores is safe "
            "from a crash of the server; grant it the SUPER privilege (GRANT SUPER ON *.* TO "
            "'nosuper'@'localhost') and restore again");
  EXPECT_EQ(recreated, 0);
  ExpectUnchanged("shop_live");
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
