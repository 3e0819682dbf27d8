#include "plugin/sqlite/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// The command is a temporary that dies at the end of its line; the result still works because it
// shares the statement. The value is read without advancing, since `ExecuteQuery` already stands
// on the first row.
std::string PragmaText(Data::Connection& connection, const std::u16string& pragma) {
  auto result = connection.CreateCommand(u"PRAGMA " + pragma)->ExecuteQuery();
  return result->GetUtf8String(0);
}

// Runs in its own directory: attached databases are named by plain names, which the default VFS
// takes in the working directory.
class ConnectionTest : public ::testing::Test {
 protected:
  // `getcwd` with a null buffer allocates the string itself, so it is copied and then freed with
  // `free`.
  ConnectionTest() {
    char* previous = getcwd(nullptr, 0);
    previous_directory_ = previous;
    std::free(previous);
    EXPECT_EQ(chdir(directory_.path().c_str()), 0);
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary directory by the time `directory_` goes.
  ~ConnectionTest() override { EXPECT_EQ(chdir(previous_directory_.c_str()), 0); }

  // Gives an absolute path, which suits opening a main database but is refused as a name to
  // attach.
  std::u16string PathOf(const std::string& name) { return Wide(directory_ / name); }

  file_testing::TempDir directory_;
  std::string previous_directory_;
};

TEST_F(ConnectionTest, OpenModesDecideWhatMayBeWritten) {
  const std::u16string path = PathOf("a.sqlite");
  EXPECT_EQ(
      ExpectThrown([&] { Data::OpenSqliteDatabaseForReading(path, MakeDefaultVfs()); }).GetCode(),
      kSqliteOpenErrorCode)
      << "reading creates nothing";
  {
    // The block ends the writing connection before the same file is opened again for reading.
    auto writing = Data::OpenSqliteDatabaseForWriting(path, MakeDefaultVfs());
    Data::ExecuteSqlNonQuery(writing->GetConnection(), u"CREATE TABLE t (a)");
  }
  // A read-only connection cannot create the file it attaches, so "b.sqlite" has to exist
  // beforehand; the temporary database object is dropped at once.
  Data::OpenSqliteDatabaseForWriting(PathOf("b.sqlite"), MakeDefaultVfs());

  auto reading = Data::OpenSqliteDatabaseForReading(path, MakeDefaultVfs());
  auto connection = reading->GetConnection();
  EXPECT_EQ(ExpectThrown([&] {
              Data::ExecuteSqlNonQuery(connection, u"INSERT INTO t VALUES (1)");
            }).GetCode(),
            kSqliteErrorCode);
  auto attached = Data::AttachDatabase(connection, u"b.sqlite", u"other");
  // The schema is attached without any flags of its own, so the refusal shows that the read-only
  // mode comes from the connection.
  EXPECT_EQ(ExpectThrown([&] {
              Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE other.u (a)");
            }).GetCode(),
            kSqliteErrorCode)
      << "attached schemas are opened read-only too";
}

TEST_F(ConnectionTest, AFailedOpenNamesThePathAndCarriesSqlitesError) {
  // SQLite creates a missing file but not missing directories, so this open fails even in writing
  // mode.
  const std::u16string path = PathOf("missing/dir/a.sqlite");
  const Common::Error error =
      ExpectThrown([&] { Data::OpenSqliteDatabaseForWriting(path, MakeDefaultVfs()); });
  // Only the first two records are fixed: the open failure and SQLite's error beneath it. Deeper
  // causes may follow.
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
  auto attached = Data::AttachDatabase(connection, u"rank.sqlite", u"rank_1");
  EXPECT_EQ(attached->GetName(), u"rank_1");
  // `foreign_keys` and `temp_store` hold for the whole connection and are asked once;
  // `journal_mode` and `synchronous` belong to a schema, so the loop below asks them for main and
  // for the attached one.
  EXPECT_EQ(PragmaText(*connection, u"foreign_keys"), "1");
  EXPECT_EQ(PragmaText(*connection, u"temp_store"), "2");  // MEMORY
  for (const std::u16string schema : {u"main", u"rank_1"}) {
    SCOPED_TRACE(std::string(schema.begin(), schema.end()));
    EXPECT_EQ(PragmaText(*connection, schema + u".journal_mode"), "memory");
    // SQLite reports the OFF setting as 0.
    EXPECT_EQ(PragmaText(*connection, schema + u".synchronous"), "0");
  }
}

TEST_F(ConnectionTest, AttachedSchemasComeAndGoWithTheirObjects) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  std::vector<std::unique_ptr<Data::Database>> attached;
  // Files and schemas r0 to r9 use up SQLite's default limit of ten attached databases; main does
  // not count towards it. The file names resolve in the fixture's working directory.
  for (int i = 0; i < 10; ++i) {
    attached.push_back(Data::AttachDatabase(connection, u"r" + Wide(std::to_string(i)),
                                            u"r" + Wide(std::to_string(i))));
  }
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE r3.t (a)");
  EXPECT_TRUE(Data::DoesTableExist(*attached[3], u"t"));
  EXPECT_FALSE(Data::DoesTableExist(*attached[4], u"t")) << "only in another schema";
  EXPECT_FALSE(Data::DoesTableExist(*database, u"t"));

  EXPECT_EQ(ExpectThrown([&] { Data::AttachDatabase(connection, u"r10", u"r10"); }).GetCode(),
            kSqliteErrorCode)
      << "at most ten attached schemas";
  // Drops r9, which leaves nine schemas attached and room for r10.
  attached.pop_back();
  auto again = Data::AttachDatabase(connection, u"r10", u"r10");
  EXPECT_EQ(again->GetName(), u"r10") << "a detached slot is free again";
  // Detaches r0 to r8 while r10 stays, held by `again`. The table name is new, so the failure
  // below can only come from the missing schema r3.
  attached.clear();
  EXPECT_EQ(ExpectThrown([&] {
              Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE r3.u (a)");
            }).GetCode(),
            kSqliteErrorCode)
      << "destroying the object detached its schema";

  // Closing first is deliberate: `again` then has to detach on a connection that no longer exists.
  connection->Close();
  again.reset();  // detaching after the close raises nothing
}

// A name reaches ATTACH as a plain file name of the VFS or not at all, and no character of it
// changes the statement.
TEST_F(ConnectionTest, AttachTakesPlainFileNamesOnly) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  // One name for each refused form: an absolute path, a forward slash, a backslash and a "file:"
  // prefix. Comparing the whole chain with a single code shows that the name is refused before
  // SQLite is asked, as there is no SQLite error beneath.
  for (const std::u16string& name :
       {PathOf("abs.sqlite"), std::u16string(u"sub/x.sqlite"), std::u16string(u"..\\x.sqlite"),
        std::u16string(u"file:x.sqlite?vfs=unix")}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(ChainCodes(ExpectThrown([&] { Data::AttachDatabase(connection, name, u"x"); })),
              std::vector<std::uint32_t>{kSqliteNameNotFlatErrorCode});
  }
  struct stat status {};
  EXPECT_NE(stat((directory_ / "abs.sqlite").c_str(), &status), 0) << "nothing was created";

  // Pasted into a quoted name as it stands, the quote would end the name, `AS main` would take the
  // place of the schema name and `--` would comment out the rest. The table created in q and the
  // file found under the literal name show that neither happens.
  auto quoted = Data::AttachDatabase(connection, u"q\" AS main --.sqlite", u"q");
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE q.t (a)");
  EXPECT_TRUE(Data::DoesTableExist(*quoted, u"t"));
  EXPECT_EQ(stat((directory_ / "q\" AS main --.sqlite").c_str(), &status), 0);
}

TEST_F(ConnectionTest, DoesTableExistMatchesTablesOnly) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE items (a)");
  Data::ExecuteSqlNonQuery(connection, u"CREATE VIEW v AS SELECT a FROM items");
  Data::ExecuteSqlNonQuery(connection, u"CREATE INDEX ix ON items (a)");
  EXPECT_TRUE(Data::DoesTableExist(*database, u"items"));
  // A view, an index, another letter case and a mere prefix. SQLite's SQL would accept ITEMS for
  // items, but the lookup compares names exactly.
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
  // SQLite does not nest transactions. The refused begin leaves the first one open, so the
  // rollback below still has the row 1 to undo.
  EXPECT_EQ(ExpectThrown([&] { connection->BeginTransaction(); }).GetCode(), kSqliteErrorCode);
  connection->Rollback();
  connection->BeginTransaction();
  Data::ExecuteSqlNonQuery(connection, u"INSERT INTO t VALUES (2)");
  connection->Commit();
  // Had the rollback kept the first row, the concatenation would read "1,2".
  auto rows = connection->CreateCommand(u"SELECT group_concat(a) FROM t")->ExecuteQuery();
  EXPECT_EQ(rows->GetUtf8String(0), "2");
  rows.reset();
  connection->Close();
  // Pointers to members let one loop check that each transaction call reports the closed
  // connection by its own code, not by SQLite's general one.
  for (auto call : {&Data::Connection::BeginTransaction, &Data::Connection::Commit,
                    &Data::Connection::Rollback}) {
    EXPECT_EQ(ExpectThrown([&] { (connection.get()->*call)(); }).GetCode(),
              kSqliteNotConnectedErrorCode);
  }
  EXPECT_EQ(ExpectThrown([&] { connection->GetLastInsertedId(); }).GetCode(),
            kSqliteNotConnectedErrorCode);
}

// SQLite's word on damage names no database; the error names the damaged file, whether SQLite
// found the damage while attaching it or while reading a database already attached. Other
// failures, and intact databases beside a damaged one, are not named.
TEST_F(ConnectionTest, DamageNamesTheDamagedDatabaseFile) {
  // Builds an intact database with two tables and fills only u, with `rows` blobs of 1000 bytes.
  // Its connection ends with the call, so the file can then be damaged from outside.
  const auto make = [&](const std::string& name, int rows) {
    auto database = Data::OpenSqliteDatabaseForWriting(PathOf(name), MakeDefaultVfs());
    Data::ExecuteSqlNonQuery(database->GetConnection(), u"CREATE TABLE t (a)");
    Data::ExecuteSqlNonQuery(database->GetConnection(), u"CREATE TABLE u (b)");
    for (int i = 0; i < rows; ++i) {
      Data::ExecuteSqlNonQuery(database->GetConnection(),
                               u"INSERT INTO u VALUES (randomblob(1000))");
    }
  };
  const auto damaged_text = [&](const std::u16string& name) {
    return u"The database file '" + name + u"' is damaged.";
  };
  // Texts of the records after the first.
  const auto causes = [](const Common::Error& error) {
    // Starts at the cause of the first record, so `causes(error)[0]` is the text that belongs to
    // `ChainCodes(error)[1]`.
    std::vector<std::u16string> texts;
    for (const ErrorRecord* r = error.GetRecord()->cause; r != nullptr; r = r->cause) {
      std::u16string text;
      r->operations->GetRecordText(text, r);
      texts.push_back(text);
    }
    return texts;
  };
  make("main.sqlite", 0);
  make("header.sqlite", 0);
  make("cut.sqlite", 50);
  // Fifty blobs of 1000 bytes take at least 50,000 bytes, so cutting the file to 8192 loses most
  // of u while the header at its start stays whole. This is damage of another kind than in
  // "header.sqlite".
  ASSERT_EQ(::truncate((directory_ / "cut.sqlite").c_str(), 8192), 0);
  {
    // Mode "r+b" overwrites in place and keeps the rest of the file. The start of the header holds
    // the signature by which SQLite recognizes a database.
    std::FILE* file = std::fopen((directory_ / "header.sqlite").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fputs("XXXXXXXXXXXXXXXX", file);
    std::fclose(file);
  }

  auto database = Data::OpenSqliteDatabaseForReading(PathOf("main.sqlite"), MakeDefaultVfs());
  auto connection = database->GetConnection();
  const Common::Error header =
      ExpectThrown([&] { Data::AttachDatabase(connection, u"header.sqlite", u"h"); });
  ASSERT_GE(ChainCodes(header).size(), 2u);
  EXPECT_EQ(ChainCodes(header)[0], kSqliteErrorCode);
  EXPECT_EQ(ChainCodes(header)[1], 0x4000du);
  EXPECT_EQ(causes(header)[0], damaged_text(u"header.sqlite"));

  // Declared outside the lambda so that a successful attach outlives it. Attaching and reading
  // share one lambda because the damage may surface at either step; the named file must be the
  // same in both cases.
  std::unique_ptr<Data::Database> cut;
  const Common::Error reading = ExpectThrown([&] {
    cut = Data::AttachDatabase(connection, u"cut.sqlite", u"c");
    Data::ExecuteSqlNonQuery(connection, u"SELECT count(*), sum(length(b)) FROM c.u");
  });
  ASSERT_GE(ChainCodes(reading).size(), 2u);
  EXPECT_EQ(ChainCodes(reading)[0], kSqliteErrorCode);
  EXPECT_EQ(ChainCodes(reading)[1], 0x4000du);
  EXPECT_EQ(causes(reading)[0], damaged_text(u"cut.sqlite"));

  // A plain syntax error on a connection that has already met damage must not be blamed on a
  // damaged file.
  const Common::Error syntax =
      ExpectThrown([&] { Data::ExecuteSqlNonQuery(connection, u"SELECT FROM"); });
  for (const std::uint32_t code : ChainCodes(syntax)) EXPECT_NE(code, 0x4000du);
}

// The transaction statements are compiled once and kept: they must survive a failed commit, an
// ATTACH (which expires every compiled statement) and many rounds.
TEST_F(ConnectionTest, TransactionsRunAgainAfterAFailedCommitAndAnAttach) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  auto connection = database->GetConnection();
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // The deferred constraint is checked at commit, not at the insert, so the orphan row 7 goes in
  // and the commit is what fails.
  Data::ExecuteSqlNonQuery(
      connection, u"CREATE TABLE child (p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  connection->BeginTransaction();
  Data::ExecuteSqlNonQuery(connection, u"INSERT INTO child VALUES (7)");
  const Common::Error failed = ExpectThrown([&] { connection->Commit(); });
  // The low byte is the primary result code: the extended foreign key code 787 is 3 * 256 + 19,
  // which leaves 19.
  EXPECT_EQ(GetSqliteErrorCode(failed) & 0xff, 19u);  // SQLITE_CONSTRAINT
  connection->Rollback();                             // the failed commit left the transaction open

  auto attached = Data::AttachDatabase(connection, u"aux.sqlite", u"aux");
  Data::ExecuteSqlNonQuery(connection, u"CREATE TABLE aux.t (a)");
  // Each round reuses the kept statements after the attach and writes to both schemas in one
  // transaction.
  for (int round = 1; round <= 3; ++round) {
    connection->BeginTransaction();
    // Adding `round` to the character '0' gives the keys 1, 2 and 3; this works for single digits
    // only.
    Data::ExecuteSqlNonQuery(
        connection, u"INSERT INTO parent VALUES (" + std::u16string(1, u'0' + round) + u")");
    Data::ExecuteSqlNonQuery(connection, u"INSERT INTO aux.t VALUES (1)");
    connection->Commit();
  }
  auto rows = connection
                  ->CreateCommand(
                      u"SELECT (SELECT count(*) FROM parent) || '|' || (SELECT count(*) FROM "
                      u"aux.t) || '|' || "
                      u"(SELECT count(*) FROM child)")
                  ->ExecuteQuery();
  // Three parents and three rows in aux.t from the rounds, and no child, since row 7 was rolled
  // back.
  EXPECT_EQ(rows->GetUtf8String(0), "3|3|0");
  // The query still stands on its row and has read aux.t; SQLite refuses to detach a schema that
  // is being read, so the result goes first.
  rows.reset();
  attached.reset();
  connection->Close();
}

}  // namespace
