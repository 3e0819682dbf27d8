/*
 * Runs the schema steps on real SQLite databases and checks the result from outside, mostly by
 * asking the sqlite3 tool what the stored file holds. CreateDatabase writes a small database
 * through the mirror VFS and copies it into the place. Tests that change such a file open it
 * through the mirror again, let the handle go at the end of a scope, and call CopyToPlace before
 * they look at it with the tool. Expected table and index texts come from the schema constants
 * themselves, so a changed statement needs no second edit here.
 */
#include "plugin/storage/ranked/schema_statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

namespace schema = AppBackup::RankedSchema;

using ranked_testing::AsStored;
using ranked_testing::Narrow;
using ranked_testing::Sqlite3Lines;

class RankedSchemaTest : public sqlite_testing::MirroredPlaceTest {
 protected:
  // Creates `name` in the place with the tables of `version` and one item with an attribute.
  void CreateDatabase(const std::u16string& name, std::uint32_t version) {
    {
      // The inner block ends before CopyToPlace, so the database and its connection are released
      // before the mirror is copied.
      auto database = Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_);
      schema::CreateItemTables(*database);
      schema::CreateMetaTables(*database, version);
      auto connection = database->GetConnection();
      // The NULL id lets SQLite number the row. In a fresh table it becomes item 1, the id that
      // later tests select and delete.
      Data::ExecuteSqlNonQuery(connection, u"INSERT INTO items VALUES (NULL, 1, 2, 3, 'root')");
      Data::ExecuteSqlNonQuery(connection, u"INSERT INTO blobs VALUES (1, 0, 1, 0, 10)");
      // These values also fit the version 2 table, whose name column is TEXT: SQLite converts a
      // number to the column's type instead of refusing it.
      Data::ExecuteSqlNonQuery(connection, u"INSERT INTO attributes VALUES (1, 1, 0, 5, 1, x'00')");
    }
    engine_->CopyToPlace();
  }
};

TEST_F(RankedSchemaTest, TheMirrorRoadStoresTheSchemaAsWritten) {
  CreateDatabase(u"metadata.sqlite", 8);
  // SQLite makes this table itself once a table uses AUTOINCREMENT, so no schema constant supplies
  // its text.
  std::vector<std::string> expected = {"CREATE TABLE sqlite_sequence(name,seq)"};
  for (const std::u16string* text :
       {&schema::ItemsTableSql, &schema::BlobsTableSql, &schema::ChildrenRefsTableSql,
        &schema::ChildrenRefsIndexSql, &schema::ChildrenTableSql, &schema::ChildrenIndexSql,
        &schema::ChildrenRanksTableSql, &schema::AttributesTableSql, &schema::AttributesIndexSql,
        &schema::AttributesRanksTableSql, &schema::PropertyEncodingTableSql,
        &schema::ArchivePropertiesTableSql, &schema::ArchiveIdentityTableSql}) {
    // sqlite_master doesn't keep a statement's opening word for word: IF NOT EXISTS and the schema
    // name are dropped, so the constants have to be brought into that form first.
    expected.push_back(AsStored(*text));
  }
  // Indexes that SQLite creates for UNIQUE or PRIMARY KEY constraints have a NULL sql and would
  // have no counterpart among the constants.
  std::vector<std::string> stored = Sqlite3Lines(
      host_.PathOf("metadata.sqlite"), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL");
  // Rows come back in no promised order. With both lists sorted, the comparison still fails on a
  // missing object as well as on an extra one.
  std::sort(expected.begin(), expected.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(Sqlite3Lines(host_.PathOf("metadata.sqlite"),
                         "SELECT value, typeof(value) FROM archiveProperties"),
            std::vector<std::string>{"8|integer"});
  // The GUID is random, so only its form can be checked: 32 hexadecimal digits and 4 hyphens make
  // 36 characters.
  EXPECT_EQ(Sqlite3Lines(host_.PathOf("metadata.sqlite"),
                         "SELECT typeof(value), length(value) FROM archiveIdentity"),
            std::vector<std::string>{"text|36"});

  // Read back where it lies, through the place.
  auto vfs = std::shared_ptr<Data::Sqlite::Vfs>(AppBackup::CreateVfsOverPlace(place_));
  // The empty in-memory database only serves as the connection to which the stored file is
  // attached as "meta", hence the prefix in the query below.
  auto memory = Data::OpenSqliteDatabaseForReading(u":memory:", vfs);
  auto attached = Data::AttachDatabase(memory->GetConnection(), u"metadata.sqlite", u"meta");
  EXPECT_TRUE(Data::DoesTableExist(*attached, u"items"));
  auto row = memory->GetConnection()
                 ->CreateCommand(u"SELECT name FROM meta.items WHERE itemId = 1")
                 ->ExecuteQuery();
  EXPECT_EQ(row->GetString(0), u"root");
}

// Versions 2 and 3 stand on either side of the boundary: 2 is the last with text names and without
// the two extra tables, 3 the first with integer names and a version row.
TEST_F(RankedSchemaTest, ArchiveVersionsChooseTheirVariant) {
  const struct {
    std::uint32_t version;
    const char* name_type;
    std::vector<std::string> archive_properties;
  } cases[] = {{2, "TEXT", {}}, {3, "INTEGER", {"3|integer"}}, {8, "INTEGER", {"8|integer"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Adding the version to the character '0' gives one digit, so 8 becomes "v8.sqlite"; this
    // works for versions 0 to 9.
    const std::u16string name = u"v" + std::u16string(1, u'0' + c.version) + u".sqlite";
    CreateDatabase(name, c.version);
    const std::string path = host_.PathOf(Narrow(name));
    EXPECT_EQ(Sqlite3Lines(path,
                           "SELECT type FROM pragma_table_info('attributes') WHERE "
                           "name = 'name'"),
              std::vector<std::string>{c.name_type});
    const std::vector<std::string> tables =
        Sqlite3Lines(path,
                     "SELECT count(*) FROM sqlite_master WHERE name IN "
                     "('propertyEncoding', 'archiveProperties')");
    // An empty archive_properties list marks the variant without both tables, so the count is 0
    // there and 2 otherwise. The row itself is queried only when the table exists.
    EXPECT_EQ(tables, std::vector<std::string>{c.archive_properties.empty() ? "0" : "2"});
    if (!c.archive_properties.empty()) {
      EXPECT_EQ(Sqlite3Lines(path, "SELECT value, typeof(value) FROM archiveProperties"),
                c.archive_properties);
    }
  }
}

TEST_F(RankedSchemaTest, ASecondRunChangesNothing) {
  CreateDatabase(u"db.sqlite", 8);
  const std::string path = host_.PathOf("db.sqlite");
  const auto before = Sqlite3Lines(path, "SELECT sql FROM sqlite_master ORDER BY name");
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    schema::CreateItemTables(*database);
    // The second run asks for version 2 on purpose. The attributes table already exists and keeps
    // its integer names, and since version 2 writes no version row, the stored 8 stays too.
    schema::CreateMetaTables(*database, 2);
  }
  engine_->CopyToPlace();
  EXPECT_EQ(Sqlite3Lines(path, "SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(Sqlite3Lines(path, "SELECT value FROM archiveProperties"),
            std::vector<std::string>{"8"});
}

// An archive's identity is drawn once, whatever its version, and an archive written before
// identities (its writer database has tables but no identity) keeps having none: its rank
// databases carry none either.
TEST_F(RankedSchemaTest, TheIdentityIsDrawnOnceForANewArchiveOnly) {
  std::vector<std::string> identities;
  for (const std::uint32_t version : {2u, 8u}) {
    const std::u16string name = u"v" + std::u16string(1, u'0' + version) + u".sqlite";
    CreateDatabase(name, version);
    const std::string path = host_.PathOf(Narrow(name));
    const char* const select = "SELECT value FROM archiveIdentity";
    const std::vector<std::string> identity = Sqlite3Lines(path, select);
    ASSERT_EQ(identity.size(), 1u) << version;
    identities.push_back(identity[0]);
    {
      auto database = Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_);
      schema::CreateMetaTables(*database, version);
      EXPECT_EQ(schema::ReadArchiveIdentity(*database), identity[0]);
      // With the identity table gone but the attribute tables still there, the database looks like
      // one written before identities. The next CreateMetaTables sees the attribute tables and
      // draws no new GUID.
      Data::ExecuteSqlNonQuery(database->GetConnection(), u"DROP TABLE archiveIdentity");
      schema::CreateMetaTables(*database, version);
      EXPECT_EQ(schema::ReadArchiveIdentity(*database), "");
    }
    engine_->CopyToPlace();
    EXPECT_EQ(Sqlite3Lines(path,
                           "SELECT count(*) FROM sqlite_master WHERE name = "
                           "'archiveIdentity'"),
              std::vector<std::string>{"0"});
  }
  EXPECT_NE(identities[0], identities[1]);
}

// The blob row goes with its item through the cascade, while the attribute row outlives it, so
// code that deletes items has to remove attributes itself.
TEST_F(RankedSchemaTest, DeletingAnItemCascadesButKeepsItsAttributes) {
  CreateDatabase(u"db.sqlite", 8);
  {
    // The schema has no triggers, so the cascade rests on foreign keys. SQLite enforces those per
    // connection, and this one must have them switched on.
    auto database = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    Data::ExecuteSqlNonQuery(database->GetConnection(), u"DELETE FROM items WHERE itemId = 1");
  }
  engine_->CopyToPlace();
  const std::string path = host_.PathOf("db.sqlite");
  EXPECT_EQ(Sqlite3Lines(path, "SELECT count(*) FROM blobs"), std::vector<std::string>{"0"});
  EXPECT_EQ(Sqlite3Lines(path, "SELECT count(*) FROM attributes"), std::vector<std::string>{"1"});
}

TEST_F(RankedSchemaTest, TheSchemaNameStandsWhereThePlaceholderIs) {
  auto main = Data::OpenSqliteDatabaseForWriting(u"main.sqlite", mirror_vfs_);
  auto bunch = Data::AttachDatabase(main->GetConnection(), u"bunch.sqlite", u"bunch_7_2");
  schema::CreateItemTables(*bunch);
  schema::CreateAttributeTables(*bunch, 8);
  // The name filter leaves out SQLite's automatic indexes. In the expected order
  // childrenRefs_index precedes children_index because 'R' sorts before '_' in a byte comparison.
  auto names = main->GetConnection()
                   ->CreateCommand(
                       u"SELECT name FROM bunch_7_2.sqlite_master WHERE type = "
                       u"'index' AND name NOT LIKE 'sqlite_%' ORDER BY name")
                   ->ExecuteQuery();
  std::vector<std::string> indexes;
  for (; names->IsValid(); names->MoveNext()) indexes.push_back(names->GetUtf8String(0));
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"attributes_index", "childrenRefs_index", "children_index"}));
  // A statement that lacked the placeholder would have created its table in main, the default
  // schema, instead of the attached one.
  EXPECT_FALSE(Data::DoesTableExist(*main, u"items"));
  EXPECT_TRUE(Data::DoesTableExist(*bunch, u"items"));
}

}  // namespace
