/*
 * Checks the handle that NewDB builds, without a running server. The fixture writes an option file
 * into a temporary directory that stands for the root, and a version source set on the handle
 * replaces the query a real server would answer. A counter beside that source shows how often the
 * handle asked, which makes the caching and retry rules visible. Other tests cover the
 * configuration callback, closing without a connection, and a failed connection.
 */
#include "agents/core/db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/shared_tables.h"

namespace agent::core {
namespace {

using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::HasSubstr;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both datadir and socket are given because ReadMysqlConfig runs the server program when
    // either is missing, and the result would then depend on the machine.
    ASSERT_TRUE(root_.Write("etc/my.cnf",
                            "[mysqld]\ndatadir=/var/lib/mysql\nsocket=/run/mysqld/mysqld.sock\n"
                            "[client]\nuser=backup\npassword=secret\n"));
  }

  // A handle whose server answers `version` (or fails with it when `fail` is set).
  std::unique_ptr<DbConfig> Handle(std::string version, bool fail = false) {
    auto db = NewDB(fs_, root_.path(), nullptr);
    EXPECT_TRUE(db.ok());
    (*db)->TEST_SetVersionSource([this, version, fail]() -> base::Result<std::string> {
      // The source holds a pointer to the fixture, so a handle must not outlive its test. Failed
      // queries are counted too.
      ++queries_;
      if (fail) return base::NewError(version);
      return version;
    });
    return std::move(*db);
  }

  base::OsFileSystem fs_;
  TempDir root_;
  int queries_ = 0;
};

TEST_F(DbTest, DialectVersionAndProgramNames) {
  struct Case {
    const char* text;
    DbDialect dialect;
    const char* version;
    const char* client;
    const char* dump;
  };
  // The rows sit on both sides of two version limits: 10.4.32 gets neither new name, 10.11.6 only
  // the mariadb client, and 11.4.2 also mariadb-dump. In 5.5.5-10.6.18-MariaDB the leading 5.5.5
  // counts as the version, so the old names come back although the dialect is MariaDB.
  const Case cases[] = {
      {"10.11.6-MariaDB-log", DialectMariaDB, "10.11.6", "mariadb", "mysqldump"},
      {"11.4.2-MariaDB", DialectMariaDB, "11.4.2", "mariadb", "mariadb-dump"},
      {"10.4.32-MariaDB", DialectMariaDB, "10.4.32", "mysql", "mysqldump"},
      {"5.5.5-10.6.18-MariaDB", DialectMariaDB, "5.5.5", "mysql", "mysqldump"},
      {"8.0.36", DialectMySQL, "8.0.36", "mysql", "mysqldump"},
      {"8.0.36-0ubuntu0.22.04.1", DialectMySQL, "8.0.36", "mysql", "mysqldump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto db = Handle(c.text);
    auto dialect = db->Dialect();
    ASSERT_TRUE(dialect.ok()) << dialect.error().Message();
    EXPECT_EQ(*dialect, c.dialect);
    ASSERT_NE(db->ServerVersion(), nullptr);
    auto want = Version::Parse(c.version);
    EXPECT_EQ(db->ServerVersion()->Segments(), want->Segments());
    EXPECT_EQ(*db->GetClientAppName(), c.client);
    EXPECT_EQ(*db->GetDumpCommandName(), c.dump);
    EXPECT_EQ(db->CheckDialect(DialectMariaDB), c.dialect == DialectMariaDB);
    EXPECT_EQ(db->CheckDialect(DialectMySQL), c.dialect == DialectMySQL);
  }
}

TEST_F(DbTest, DetectionIsCachedOnceItSucceeds) {
  auto db = Handle("10.11.6-MariaDB");
  ASSERT_TRUE(db->Dialect().ok());
  ASSERT_TRUE(db->SupportedDbVersion(MariaDb104Versions()).ok());
  ASSERT_TRUE(db->GetClientAppName().ok());
  // Three calls, one query: the later two reuse the version that Dialect obtained.
  EXPECT_EQ(queries_, 1);
  EXPECT_TRUE(*SupportedMariaVersion(*db, BackupStageVersions()));
  EXPECT_FALSE(*SupportedMariaVersion(*db, DumpProgramVersions()));
}

TEST_F(DbTest, UnparsableVersionFailsAndIsRetried) {
  auto db = Handle("garbage");
  EXPECT_EQ(db->Dialect().error().Message(), "Malformed version: garbage");
  // CheckDialect returns a plain bool, so a failed detection reads as a mismatch; its query still
  // counts towards the five below.
  EXPECT_FALSE(db->CheckDialect(DialectMySQL));
  EXPECT_EQ(db->GetClientAppName().error().Message(), "Malformed version: garbage");
  EXPECT_EQ(db->SupportedDbVersion(ClientProgramVersions()).error().Message(),
            "Malformed version: garbage");
  EXPECT_EQ(db->GetDumpCommandName().error().Message(), "Malformed version: garbage");
  EXPECT_EQ(queries_, 5);  // nothing cached: each call asks again
  EXPECT_EQ(db->ServerVersion(), nullptr);
}

TEST_F(DbTest, QueryErrorsReachTheCallerUnchanged) {
  auto db = Handle("Error 1045 (28000): Access denied", /*fail=*/true);
  EXPECT_EQ(db->Dialect().error().Message(), "Error 1045 (28000): Access denied");
  // The failure has to stay an error; a plain false would look like a server of an unsupported
  // version.
  EXPECT_FALSE(SupportedMariaVersion(*db, ClientProgramVersions()).ok());
}

TEST_F(DbTest, NewDbReadsConfigAndLetsTheCallbackComplete) {
  std::string seen_root;
  auto db = NewDB(fs_, root_.path(),
                  [&](base::FileSystem&, const std::string& root, DatabaseServer& client) {
                    seen_root = root;
                    // The option file names no host in any section, so the callback finds the
                    // field empty and its value must reach ClientParams.
                    if (client.host.empty()) client.host = "db.example";
                    return base::Error();
                  });
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(seen_root, root_.path());
  const DatabaseServer client = (*db)->ClientParams();
  EXPECT_EQ(client.user, "backup");
  EXPECT_EQ(client.password, "secret");
  EXPECT_EQ(client.host, "db.example");
  EXPECT_EQ((*db)->DataDir(), "/var/lib/mysql");  // not prefixed with the root

  auto failed =
      NewDB(fs_, root_.path(), [](base::FileSystem&, const std::string&, DatabaseServer&) {
        return base::NewError("no info");
      });
  EXPECT_EQ(failed.error().Message(), "no info");
}

TEST_F(DbTest, CloseWithoutConnectionOnlySaysSo) {
  auto db = Handle("10.11.6-MariaDB");
  LogCapture log;
  db->Close();
  EXPECT_THAT(
      log.Text(),
      HasSubstr(
          "level=info msg=\"DB handler is nil (no connection was opened, so none is closed)\"\n"));
  EXPECT_EQ(log.Text().find("terminated"), std::string::npos);
}

TEST_F(DbTest, NoServerAnywhereFailsWithTheTcpCause) {
  ASSERT_TRUE(root_.Write("etc/my.cnf",
                          "[mysqld]\ndatadir=/d\nsocket=/no.sock\n"
                          "[client]\nhost=127.0.0.1\nport=1\nuser=u\n"));
  auto db = NewDB(fs_, root_.path(), nullptr);
  ASSERT_TRUE(db.ok());
  auto pool = (*db)->Handler();
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.error().Message(),
              ::testing::StartsWith("forming connection failed: Error 2002 (HY000): Can't connect "
                                    "to server on '127.0.0.1'"));
  // The code is still reachable behind the prefix added to the message, so a caller can tell
  // causes apart without parsing text.
  EXPECT_EQ(base::As<SqlError>(pool.error())->code, 2002u);
}

}  // namespace
}  // namespace agent::core
