/*
 * Checks how the databases of one bunch are created, attached, locked and refused. Tests create
 * the rank tables through a provider, close everything so that the files reach the host directory,
 * and then inspect those files with separate SQLite connections. Others ask a live provider for
 * ranks and compare the databases and connections it hands out. Rank 0 stands for the writer
 * database, while ranks 1 to 3 have files of their own attached to a shared connection.
 */
#include "plugin/storage/ranked/internal/ranked_database_provider.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

namespace schema = AppBackup::RankedSchema;
using ranked_testing::Narrow;
using ranked_testing::Sqlite3Lines;

using ranked_testing::AsStored;

// Schema rows come back in the order of creation; sorting both sides makes the comparison
// independent of it.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// SQLite keeps a null sql for the indexes it makes itself for UNIQUE or PRIMARY KEY constraints,
// so those rows are left out.
std::vector<std::string> StoredSchema(const std::string& path) {
  return Sorted(Sqlite3Lines(path, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"));
}

class RankedDatabaseProviderTest : public ranked_testing::RankedStorageTest {};

// What another connection, of SQLite's default VFS, gets when it reads the items of `path`.
int ReadItemsFrom(const std::string& path) {
  // Each step runs only if the one before it succeeded, so the result is the first failure, or
  // SQLITE_ROW when the count could be read. A lock may show up as early as the prepare, since
  // that already reads the schema.
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  if (result == SQLITE_OK) {
    result = sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &select, nullptr);
  }
  if (result == SQLITE_OK) result = sqlite3_step(select);
  // The statement must be finalized before the close, which would otherwise refuse with
  // SQLITE_BUSY. Both calls accept null, so the failure paths need no branch.
  sqlite3_finalize(select);
  sqlite3_close(db);
  return result;
}

// Searches the temporary directory at any depth for the local copy of a database, which bears the
// same file name as in the archive. An empty string means there is none, so callers check for it
// before opening the path.
std::string MirrorOf(const std::string& name) {
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::getenv("APP_TEMP_DIR"))) {
    if (entry.path().filename() == name) return entry.path().string();
  }
  return {};
}

// Two bunches cover both forms of the attributes table: bunch 2 at version 2 uses the text-name
// form and bunch 8 at version 8 the other. Creating the tables again with the versions swapped
// must leave every stored statement as it was.
TEST_F(RankedDatabaseProviderTest, RankTablesMatchTheSchemaTextsAndASecondRunChangesNothing) {
  const struct {
    std::uint64_t bunch;
    std::uint32_t version;
    const std::u16string* attributes;
  } cases[] = {{2, 2, &schema::AttributesTextNameTableSql}, {8, 8, &schema::AttributesTableSql}};
  for (const auto& c : cases) {
    AppBackup::RankedDatabaseProvider provider(read_vfs_, mirror_vfs_, c.bunch, writer_);
    schema::CreateRankTables(provider, c.version);
  }
  CloseAndCopy();

  const std::vector<std::string> writer_before = StoredSchema(host_.PathOf("metadata.sqlite"));
  for (const std::u16string* text :
       {&schema::BunchesTableSql, &schema::BunchesIndexSql, &schema::BlobRanksTableSql}) {
    // Exactly one match is wanted, so both a missing table and a differing statement fail here.
    EXPECT_TRUE(std::count(writer_before.begin(), writer_before.end(), AsStored(*text)) == 1)
        << AsStored(*text);
  }
  std::vector<std::string> ranks_before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // SQLite adds this table by itself to a database that has an AUTOINCREMENT column, so no
    // schema text of the plugin provides it.
    std::vector<std::string> expected = {"CREATE TABLE sqlite_sequence(name,seq)"};
    for (const std::u16string* text :
         {&schema::ItemsTableSql, &schema::BlobsTableSql, &schema::ChildrenRefsTableSql,
          &schema::ChildrenRefsIndexSql, &schema::ChildrenTableSql, &schema::ChildrenIndexSql,
          &schema::ChildrenRanksTableSql, &schema::AttributesRanksTableSql, c.attributes,
          &schema::AttributesIndexSql, &schema::ArchiveIdentityTableSql}) {
      expected.push_back(AsStored(*text));
    }
    // Each rank has its own file, such as bunch_2_rank_1_meta.sqlite, and all three must hold the
    // same set of statements.
    for (int rank = 1; rank <= 3; ++rank) {
      const std::string path = host_.PathOf("bunch_" + std::to_string(c.bunch) + "_rank_" +
                                            std::to_string(rank) + "_meta.sqlite");
      EXPECT_EQ(StoredSchema(path), Sorted(expected)) << path;
      ranks_before.push_back(path);
    }
  }

  // Again, with the other versions swapped: the first variants and the first version stay.
  OpenWriter(2);
  for (const auto& c : cases) {
    AppBackup::RankedDatabaseProvider provider(read_vfs_, mirror_vfs_, c.bunch, writer_);
    // Bunch 2 now asks for version 8 and bunch 8 for version 2, so a table that was rebuilt or
    // altered would show the other attributes form.
    schema::CreateRankTables(provider, c.version == 2 ? 8 : 2);
  }
  std::vector<std::vector<std::string>> rank_schemas;
  for (const std::string& path : ranks_before) rank_schemas.push_back(StoredSchema(path));
  CloseAndCopy();
  EXPECT_EQ(StoredSchema(host_.PathOf("metadata.sqlite")), writer_before);
  for (std::size_t i = 0; i < ranks_before.size(); ++i) {
    EXPECT_EQ(StoredSchema(ranks_before[i]), rank_schemas[i]) << ranks_before[i];
  }
  // Still a single integer row with 8, although the writer was reopened with 2 in between.
  EXPECT_EQ(Sqlite3Lines(host_.PathOf("metadata.sqlite"),
                         "SELECT value, typeof(value) FROM archiveProperties"),
            std::vector<std::string>{"8|integer"});
}

// Each rank database carries the identity of its archive's writer database, and one that does not
// (another archive's, copied in; one of an archive written before identities, under a writer
// database that has one; or the reverse) is refused, naming its file. An archive written before
// identities, none in any database, reads as it did.
TEST_F(RankedDatabaseProviderTest, ARankDatabaseWithoutItsArchivesIdentityIsRefused) {
  schema::CreateRankTables(*provider_, kArchiveVersion);
  CloseAndCopy();
  const std::string writer = host_.PathOf("metadata.sqlite");
  const std::string rank = host_.PathOf("bunch_7_rank_2_meta.sqlite");
  // The call to at(0) throws if the writer database has no identity row, which ends the test
  // before an empty value could be compared.
  const std::string identity = Sqlite3Lines(writer, "SELECT value FROM archiveIdentity").at(0);
  EXPECT_EQ(Sqlite3Lines(rank, "SELECT value FROM archiveIdentity"),
            std::vector<std::string>{identity});
  // Each case changes the writer file, the rank file or both; an empty statement leaves that file
  // alone. Refusal follows from the two identities differing, and one that is absent on both sides
  // counts as equal.
  const struct {
    const char* label;
    const char* writer_change;
    const char* rank_change;
    bool refused;
  } cases[] = {
      {"its own", "", "", false},
      {"another archive's", "", "UPDATE archiveIdentity SET value = 'another'", true},
      {"one without an identity", "", "DROP TABLE archiveIdentity", true},
      {"one with an identity under a writer without", "DROP TABLE archiveIdentity", "", true},
      {"an archive written before identities", "DROP TABLE archiveIdentity",
       "DROP TABLE archiveIdentity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both files are saved as bytes before the change, so that one case does not carry over into
    // the next.
    const std::string writer_before = file_testing::ReadFileBytes(writer);
    const std::string rank_before = file_testing::ReadFileBytes(rank);
    for (const auto& [path, change] : {std::pair{writer, c.writer_change}, {rank, c.rank_change}}) {
      if (*change != '\0') Sqlite3Lines(path, change);
    }
    {
      ReadThroughAFreshPlace();
      std::shared_ptr<Data::Database> read_writer =
          Data::OpenSqliteDatabaseForReading(u"metadata.sqlite", read_vfs_);
      // The null second VFS makes this a provider for reading only, as for an archive opened
      // without write access.
      AppBackup::RankedDatabaseProvider reader(read_vfs_, nullptr, kBunch, read_writer);
      if (c.refused) {
        const Common::Error refused =
            error_testing::ExpectThrown([&] { reader.GetRankDatabase(2); });
        EXPECT_EQ(refused.GetCode(), 0x4000du);
        EXPECT_NE(
            refused.GetText().find(u"'bunch_7_rank_2_meta.sqlite' is not one of this archive's"),
            std::u16string::npos);
      } else {
        EXPECT_NO_THROW(reader.GetRankDatabase(2));
      }
    }
    // The reader and the writer database opened above ended with their block, so neither still has
    // these files open when the bytes are put back.
    file_testing::WriteFileBytes(writer, writer_before);
    file_testing::WriteFileBytes(rank, rank_before);
  }
}

TEST_F(RankedDatabaseProviderTest, AttachesEachRankOnceUnderItsSchemaName) {
  auto second = provider_->GetReadWriteRankDatabase(2);
  EXPECT_EQ(second->GetName(), u"bunch_7_2");
  // The same pointer must come back, not just an equal name: a second attachment under the same
  // schema name would fail in SQLite.
  EXPECT_EQ(provider_->GetReadWriteRankDatabase(2), second);
  // Either operation hands out the attachment the other made.
  EXPECT_EQ(provider_->GetRankDatabase(2), second);
  EXPECT_EQ(provider_->GetRankDatabase(0), writer_);
  EXPECT_EQ(provider_->GetReadWriteRankDatabase(0), writer_);
  // Ranks 1 and 3 join rank 2 on the one read-write connection.
  EXPECT_EQ(provider_->GetReadWriteRankDatabase(1)->GetConnection(), second->GetConnection());
  // The connection can be asked for without naming a rank, and it is the one the ranks are
  // attached to.
  EXPECT_EQ(provider_->GetReadWriteConnection(), second->GetConnection());
}

// The lock of a rank file written here is kept from one transaction to the next, and goes with
// the connection: every committed transaction reaches the place.
TEST_F(RankedDatabaseProviderTest, AWrittenRankFileStaysLockedUntilItsConnectionGoes) {
  schema::CreateRankTables(*provider_, kArchiveVersion);
  auto connection = RankConnection();
  for (const char16_t* name : {u"'a'", u"'b'"}) {
    // Two separate transactions are needed: the second must still succeed on the kept lock, and
    // both rows must arrive in the archive.
    connection->BeginTransaction();
    Data::ExecuteSqlNonQuery(
        connection,
        std::u16string(u"INSERT INTO bunch_7_1.items VALUES(NULL,1,2,3,") + name + u")");
    connection->Commit();
  }
  const std::string mirror = MirrorOf("bunch_7_rank_1_meta.sqlite");
  ASSERT_FALSE(mirror.empty());
  // Both transactions are committed by now, so a busy result can only come from a lock that
  // outlives them.
  EXPECT_EQ(ReadItemsFrom(mirror), SQLITE_BUSY);

  // The test's own reference would keep the connection open, and with it the lock, so it is
  // dropped before the files are closed and copied.
  connection.reset();
  CloseAndCopy();
  EXPECT_EQ(Sqlite3Lines(host_.PathOf("bunch_7_rank_1_meta.sqlite"), "SELECT name FROM items"),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(RankedDatabaseProviderTest, WithoutAWriteVfsOnlyReadRequestsSucceed) {
  schema::CreateRankTables(*provider_, 8);
  CloseAndCopy();
  OpenWriter(8);
  AppBackup::RankedDatabaseProvider reader(read_vfs_, nullptr, kBunch, writer_);
  try {
    // Asking to write without a write VFS raises an error, and the same provider must still serve
    // the reads below.
    reader.GetReadWriteRankDatabase(1);
    FAIL() << "no write VFS";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15d001fu);
  }
  auto rank3 = reader.GetRankDatabase(3);
  EXPECT_TRUE(Data::DoesTableExist(*rank3, u"attributes"));
  // Ranks opened for reading share one connection as well, just as the read-write ones do.
  EXPECT_EQ(reader.GetRankDatabase(1)->GetConnection(), rank3->GetConnection());
}

}  // namespace
