#include "plugin/storage/ranked/schema_statements.h"

#include <initializer_list>
#include <memory>

#include "plugin/foundation/text/message_format.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"

namespace AppBackup::RankedSchema {

const std::u16string ItemsTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.items (itemId INTEGER PRIMARY KEY AUTOINCREMENT,rank INTEGER "
    u"NOT NULL,type INTEGER NOT NULL,backupTime INTEGER NOT NULL,name TEXT NOT NULL)";
const std::u16string BlobsTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.blobs (itemId INTEGER NOT NULL REFERENCES items ON DELETE "
    u"CASCADE,tag INTEGER NOT NULL,rank INTEGER NOT NULL,position INTEGER NOT NULL,size INTEGER "
    u"NOT NULL,PRIMARY KEY (itemId, tag))";
const std::u16string ChildrenRefsTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.childrenRefs (itemId INTEGER NOT NULL REFERENCES items ON "
    u"DELETE CASCADE,name TEXT NOT NULL,fullPath TEXT NOT NULL,backupTime INTEGER NOT NULL)";
const std::u16string ChildrenRefsIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.childrenRefs_index ON childrenRefs (itemId)";
const std::u16string ChildrenTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.children (itemId INTEGER PRIMARY KEY REFERENCES items ON "
    u"DELETE CASCADE,parentId INTEGER NOT NULL,parentRank INTEGER NOT NULL)";
const std::u16string ChildrenIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.children_index ON children (parentId, parentRank)";
const std::u16string ChildrenRanksTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.childrenRanks (itemId INTEGER NOT NULL REFERENCES items ON "
    u"DELETE CASCADE,rank INTEGER NOT NULL,PRIMARY KEY (itemId, rank))";
const std::u16string AttributesTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.attributes (itemId INTEGER NOT NULL,itemRank INTEGER NOT "
    u"NULL,rank INTEGER NOT NULL,name INTEGER NOT NULL,valueType INTEGER NOT NULL,value BLOB NOT "
    u"NULL)";
const std::u16string AttributesTextNameTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.attributes (itemId INTEGER NOT NULL,itemRank INTEGER NOT "
    u"NULL,rank INTEGER NOT NULL,name TEXT NOT NULL,valueType INTEGER NOT NULL,value BLOB NOT "
    u"NULL)";
const std::u16string AttributesIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.attributes_index ON attributes (itemId, itemRank)";
const std::u16string AttributesRanksTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.attributesRanks (itemId INTEGER NOT NULL REFERENCES items ON "
    u"DELETE CASCADE,rank INTEGER NOT NULL,PRIMARY KEY (itemId, rank))";
const std::u16string PropertyEncodingTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.propertyEncoding (id INTEGER PRIMARY KEY,name TEXT NOT NULL)";
const std::u16string ArchivePropertiesTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.archiveProperties (name TEXT PRIMARY KEY,value BLOB)";
const std::u16string InsertArchiveVersionSql =
    u"INSERT OR IGNORE INTO {0}.archiveProperties VALUES ('ArchiveVersion',?)";
const std::u16string BunchesTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.bunches (bunchId INTEGER PRIMARY KEY,firstTime "
    u"INTEGER,lastTime INTEGER)";
const std::u16string BunchesIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.bunches_index ON bunches (firstTime)";
const std::u16string BlobRanksTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.blobRanks (bunchId INTEGER NOT NULL REFERENCES bunches ON "
    u"DELETE CASCADE,rank INTEGER NOT NULL,PRIMARY KEY (bunchId, rank))";

namespace {

// Versions up to this one name attributes by text and keep no archive properties.
constexpr std::uint32_t kLastTextNameVersion = 2;

std::u16string ForSchema(Data::Database& database, const std::u16string& text) {
  return FormatWithArgument(text, database.GetName());
}

// The statements in one transaction, rolled back when one fails.
void RunInTransaction(Data::Database& database,
                      std::initializer_list<const std::u16string*> statements) {
  const std::shared_ptr<Data::Connection> connection = database.GetConnection();
  TransactionScope transaction(connection);
  for (const std::u16string* text : statements) {
    Data::ExecuteSqlNonQuery(connection, ForSchema(database, *text));
  }
  transaction.Commit();
}

}  // namespace

void CreateItemTables(Data::Database& database) {
  RunInTransaction(database, {&ItemsTableSql, &BlobsTableSql, &ChildrenRefsTableSql,
                              &ChildrenRefsIndexSql, &ChildrenTableSql, &ChildrenIndexSql,
                              &ChildrenRanksTableSql, &AttributesRanksTableSql});
}

void CreateAttributeTables(Data::Database& database, std::uint32_t archive_version) {
  RunInTransaction(database, {archive_version <= kLastTextNameVersion ? &AttributesTextNameTableSql
                                                                      : &AttributesTableSql,
                              &AttributesIndexSql});
}

void CreateMetaTables(Data::Database& database, std::uint32_t archive_version) {
  CreateAttributeTables(database, archive_version);
  if (archive_version <= kLastTextNameVersion) return;
  RunInTransaction(database, {&PropertyEncodingTableSql, &ArchivePropertiesTableSql});
  const std::unique_ptr<Data::Command> insert =
      database.GetConnection()->CreateCommand(ForSchema(database, InsertArchiveVersionSql));
  insert->BindInt32(1, static_cast<std::int32_t>(archive_version));
  insert->ExecuteNonQuery();
}

void CreateRankTables(RankedDatabaseProvider& provider, std::uint32_t archive_version) {
  for (std::uint32_t rank = kFirstRankDatabase; rank <= kLastRankDatabase; ++rank) {
    const std::shared_ptr<Data::Database> database = provider.GetReadWriteRankDatabase(rank);
    CreateItemTables(*database);
    CreateAttributeTables(*database, archive_version);
  }
}

}  // namespace AppBackup::RankedSchema
