#include "agents/dbserver/server_start.h"

#include <gtest/gtest.h>

namespace agent::dbserver {
namespace {

TEST(MysqldArgs, LevelDataDirectoryLimitAndAio) {
  restoreenv::RestoreConfigBase c;
  c.MysqlTmpDir = "/tmp/Velmora/u/temp";
  c.MysqldPidFile = "/tmp/Velmora/u/temp/mysqld.pid";
  c.MysqldLogFile = "/tmp/Velmora/u/temp/mysqld.log";
  c.InnodbForceRecoveryLevel = 1;
  c.IsolatedDataDir = "/tmp/Velmora/u/temp/isolated_datadir";
  c.MysqlAIONativeOff = true;
  EXPECT_EQ(
      MysqldArgs(c, "/run/mysqld/mysqld.sock", c.IsolatedDataDir, 1024),
      (std::vector<std::string>{
          "--skip-networking", "--socket=/run/mysqld/mysqld.sock", "--tmpdir=/tmp/Velmora/u/temp",
          "--pid-file=/tmp/Velmora/u/temp/mysqld.pid", "--innodb-purge-threads=1",
          "--datadir=/tmp/Velmora/u/temp/isolated_datadir", "--innodb-force-recovery=2",
          "--log-error=/tmp/Velmora/u/temp/mysqld.log", "--open-files-limit=1024",
          "--innodb-open-files=409", "--table-open-cache=153", "--innodb_use_native_aio=OFF"}));
  c.IsolatedDataDir.clear();
  c.InnodbForceRecoveryLevel = 0;
  c.MysqlAIONativeOff = false;
  const auto plain = MysqldArgs(c, "/s.sock", "/var/lib/mysql", 0);
  EXPECT_EQ(plain.size(), 8u);
  EXPECT_EQ(plain[6], "--innodb-force-recovery=0");
}

}  // namespace
}  // namespace agent::dbserver
