#include "plugin/sqlite/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/sqlite_errors.h"
#include "plugin/sqlite/testing/default_vfs.h"

namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using sqlite_testing::MakeDefaultVfs;
using sqlite_testing::Wide;

std::string PragmaText(Data::Connection& connection, const std::u16string& pragma) {
  auto result = connection.CreateCommand(u"PRAGMA " + pragma)->ExecuteQuery();
  return result->GetUtf8String(0);
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::u16string PathOf(const std::string& name) { return Wide(directory_ / name); }

  file_testing::TempDir directory_;
};

TEST_F(ConnectionTest, OpenModesDecideWhatMayBeWritten) {
  const std::u16string path = PathOf("a.sqlite");
  EXPECT_EQ(
      ExpectThrown([&] { Data::OpenSqliteDatabaseForReading(path, MakeDefaultVfs()); }).GetCode(),
      kSqliteOpenErrorCode)
      << "reading creates nothing";
  {
    auto writing = Data::OpenSqliteDatabaseForWriting(path, MakeDefaultVfs());
    Data::ExecuteSqlNonQuery(writing->GetConnection(), u"CREATE TABLE t (a)");
  }
  Data::OpenSqliteDatabaseForWriting(PathOf("b.sqlite"), MakeDefaultVfs());

  auto reading = Data::OpenSqliteDatabaseForReading(path, MakeDefaultVfs());
  auto connection = reading->GetConnection();
  EXPECT_EQ(ExpectThrown([&] {
              Data::ExecuteSqlNonQuery(connection, u"INSERT INTO t VALUES (1)");
            }).GetCode(),
            kSqliteErrorCode);
  auto attached = Data::AttachDatabase(connection, PathOf("b.sqlite"), u"other");
  EXPECT_EQ(ExpectThrown([&] {
              Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE other.u (a)");
            }).GetCode(),
            kSqliteErrorCode)
      << "attached schemas are opened read-only too";
}

TEST_F(ConnectionTest, AFailedOpenNamesThePathAndCarriesSqlitesError) {
  const std::u16string path = PathOf("missing/dir/a.sqlite");
  const Common::Error error =
      ExpectThrown([&] { Data::OpenSqliteDatabaseForWriting(path, MakeDefaultVfs()); });
  ASSERT_GE(ChainCodes(error).size(), 2u);
  EXPECT_EQ(ChainCodes(error)[0], kSqliteOpenErrorCode);
  EXPECT_EQ(ChainCodes(error)[1], kSqliteErrorCode);
  std::u16string text;
  error.GetRecord()->operations->GetRecordText(text, error.GetRecord());
  EXPECT_EQ(text, u"Failed to open database '" + path + u"'.");
}

TEST_F(ConnectionTest, PragmasApplyToMainAndAttachedSchemas) {
  auto database = Data::OpenSqliteDatabaseForWriting(PathOf("main.sqlite"), MakeDefaultVfs());
  auto connection = database->GetConnection();
  auto attached = Data::AttachDatabase(connection, PathOf("rank.sqlite"), u"rank_1");
  EXPECT_EQ(attached->GetName(), u"rank_1");
  EXPECT_EQ(PragmaText(*connection, u"foreign_keys"), "1");
  EXPECT_EQ(PragmaText(*connection, u"temp_store"), "2");  // MEMORY
  for (const std::u16string schema : {u"main", u"rank_1"}) {
    SCOPED_TRACE(std::string(schema.begin(), schema.end()));
    EXPECT_EQ(PragmaText(*connection, schema + u".journal_mode"), "memory");
    EXPECT_EQ(PragmaText(*connection, schema + u".synchronous"), "0");
  }
}

TEST_F(ConnectionTest, AttachedSchemasComeAndGoWithTheirObjects) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  std::vector<std::unique_ptr<Data::Database>> attached;
  for (int i = 0; i < 10; ++i) {
    attached.push_back(Data::AttachDatabase(connection, PathOf("r" + std::to_string(i)),
                                            u"r" + Wide(std::to_string(i))));
  }
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE r3.t (a)");
  EXPECT_TRUE(Data::DoesTableExist(*attached[3], u"t"));
  EXPECT_FALSE(Data::DoesTableExist(*attached[4], u"t")) << "only in another schema";
  EXPECT_FALSE(Data::DoesTableExist(*database, u"t"));

  EXPECT_EQ(
      ExpectThrown([&] { Data::AttachDatabase(connection, PathOf("r10"), u"r10"); }).GetCode(),
      kSqliteErrorCode)
      << "at most ten attached schemas";
  attached.pop_back();
  auto again = Data::AttachDatabase(connection, PathOf("r10"), u"r10");
  EXPECT_EQ(again->GetName(), u"r10") << "a detached slot is free again";
  attached.clear();
  EXPECT_EQ(ExpectThrown([&] {
              Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE r3.u (a)");
            }).GetCode(),
            kSqliteErrorCode)
      << "destroying the object detached its schema";

  connection->Close();
  again.reset();  // detaching after the close raises nothing
}

TEST_F(ConnectionTest, DoesTableExistMatchesTablesOnly) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE items (a)");
  Data::ExecuteSqlNonQuery(connection, u"CREATE VIEW v AS SELECT a FROM items");
  Data::ExecuteSqlNonQuery(connection, u"CREATE INDEX ix ON items (a)");
  EXPECT_TRUE(Data::DoesTableExist(*database, u"items"));
  for (const std::u16string name : {u"v", u"ix", u"ITEMS", u"item"}) {
    EXPECT_FALSE(Data::DoesTableExist(*database, name));
  }
}

TEST_F(ConnectionTest, TransactionsCommitAndRollBack) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE t (a)");
  connection->BeginTransaction();
  Data::ExecuteSqlNonQuery(connection, u"INSERT INTO t VALUES (1)");
  EXPECT_EQ(ExpectThrown([&] { connection->BeginTransaction(); }).GetCode(), kSqliteErrorCode);
  connection->Rollback();
  connection->BeginTransaction();
  Data::ExecuteSqlNonQuery(connection, u"INSERT INTO t VALUES (2)");
  connection->Commit();
  auto rows = connection->CreateCommand(u"SELECT group_concat(a) FROM t")->ExecuteQuery();
  EXPECT_EQ(rows->GetUtf8String(0), "2");
  rows.reset();
  connection->Close();
  for (auto call : {&Data::Connection::BeginTransaction, &Data::Connection::Commit,
                    &Data::Connection::Rollback}) {
    EXPECT_EQ(ExpectThrown([&] { (connection.get()->*call)(); }).GetCode(),
              kSqliteNotConnectedErrorCode);
  }
  EXPECT_EQ(ExpectThrown([&] { connection->GetLastInsertedId(); }).GetCode(),
            kSqliteNotConnectedErrorCode);
}

}  // namespace
