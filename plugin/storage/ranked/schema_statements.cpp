/*
 * Holds the SQL of the ranked storage's tables and runs it for a given database, whose name
 * replaces `{0}`. The tables and indexes are created only if absent, so the functions can run
 * again on an existing archive. `CreateMetaTables` draws an identity for a new archive, and
 * `CreateRankTables` copies the identity found in the writer database into the rank databases. The
 * identity therefore has to be in the writer database before the rank tables are made.
 */
#include "plugin/storage/ranked/schema_statements.h"

#include <initializer_list>
#include <memory>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/sqlite/command.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/query_result.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"

namespace AppBackup::RankedSchema {

// Ids are counted per database, so an item is known only by its id together with its rank
// database. AUTOINCREMENT keeps the id of a deleted item from being given out again.
const std::u16string ItemsTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.items (itemId INTEGER PRIMARY KEY AUTOINCREMENT,rank INTEGER "
    u"NOT NULL,type INTEGER NOT NULL,backupTime INTEGER NOT NULL,name TEXT NOT NULL)";
// A SQLite foreign key cannot cross databases, so `items` means the table in the same one. The
// cascade works only on connections with foreign keys enabled.
const std::u16string BlobsTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.blobs (itemId INTEGER NOT NULL REFERENCES items ON DELETE "
    u"CASCADE,tag INTEGER NOT NULL,rank INTEGER NOT NULL,position INTEGER NOT NULL,size INTEGER "
    u"NOT NULL,PRIMARY KEY (itemId, tag))";
const std::u16string ChildrenRefsTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.childrenRefs (itemId INTEGER NOT NULL REFERENCES items ON "
    u"DELETE CASCADE,name TEXT NOT NULL,fullPath TEXT NOT NULL,backupTime INTEGER NOT NULL)";
// SQLite takes the schema on the index name and wants the table name bare; the table is looked up
// in the index's schema.
const std::u16string ChildrenRefsIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.childrenRefs_index ON childrenRefs (itemId)";
// The primary key gives an item at most one parent. The parent may lie in another database, so it
// is stored as id plus rank, without a foreign key.
const std::u16string ChildrenTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.children (itemId INTEGER PRIMARY KEY REFERENCES items ON "
    u"DELETE CASCADE,parentId INTEGER NOT NULL,parentRank INTEGER NOT NULL)";
const std::u16string ChildrenIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.children_index ON children (parentId, parentRank)";
// Records which rank databases hold children of an item, at most one row per database however many
// children it has there.
const std::u16string ChildrenRanksTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.childrenRanks (itemId INTEGER NOT NULL REFERENCES items ON "
    u"DELETE CASCADE,rank INTEGER NOT NULL,PRIMARY KEY (itemId, rank))";
// The name is a number here, where the older table below keeps text. The item is given by id and
// rank without a foreign key, since attributes may be stored in another database than their item.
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
// The name is the primary key, so on an archive that already has a version the insert is ignored
// and the stored version stays.
const std::u16string InsertArchiveVersionSql =
    u"INSERT OR IGNORE INTO {0}.archiveProperties VALUES ('ArchiveVersion',?)";
const std::u16string ArchiveIdentityTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.archiveIdentity (value TEXT NOT NULL)";
const std::u16string BunchesTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.bunches (bunchId INTEGER PRIMARY KEY,firstTime "
    u"INTEGER,lastTime INTEGER)";
const std::u16string BunchesIndexSql =
    u"CREATE INDEX IF NOT EXISTS {0}.bunches_index ON bunches (firstTime)";
const std::u16string BlobRanksTableSql =
    u"CREATE TABLE IF NOT EXISTS {0}.blobRanks (bunchId INTEGER NOT NULL REFERENCES bunches ON "
    u"DELETE CASCADE,rank INTEGER NOT NULL,PRIMARY KEY (bunchId, rank))";

namespace {

constexpr std::uint64_t kSiteConstant = 0x5E19A7C3D20B84F1;

// Versions up to this one name attributes by text and keep no archive properties.
constexpr std::uint32_t kLastTextNameVersion = 2;

// A schema name cannot be bound as a parameter, so it is put into the text; values are bound
// instead.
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

// What tells this archive's databases from another's: no two archives draw the same.
std::string MakeArchiveIdentity() {
  Common::Guid guid;
  // A failure must not pass as a blank identity, because an empty string means "no identity" to
  // the callers of `ReadArchiveIdentity`.
  if (!GenerateGuid(guid, kRandomGuid)) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "GenerateGuid");
  }
  return GuidToString(guid);
}

// The table of the identity with its one row, in one transaction.
void StoreArchiveIdentity(Data::Database& database, const std::string& identity) {
  // A table left without its row would read back as having no identity. The table has no key and
  // the insert does not skip duplicates, so callers check first that no identity is there.
  const std::shared_ptr<Data::Connection> connection = database.GetConnection();
  TransactionScope transaction(connection);
  Data::ExecuteSqlNonQuery(connection, ForSchema(database, ArchiveIdentityTableSql));
  const std::unique_ptr<Data::Command> insert =
      connection->CreateCommand(ForSchema(database, u"INSERT INTO {0}.archiveIdentity VALUES (?)"));
  insert->BindUtf8String(1, identity);
  insert->ExecuteNonQuery();
  transaction.Commit();
}

}  // namespace

void CreateItemTables(Data::Database& database) {
  RunInTransaction(database, {&ItemsTableSql, &BlobsTableSql, &ChildrenRefsTableSql,
                              &ChildrenRefsIndexSql, &ChildrenTableSql, &ChildrenIndexSql,
                              &ChildrenRanksTableSql, &AttributesRanksTableSql});
}

// Version 2 gets text names and version 3 numeric ones. A table that already exists keeps its
// columns whatever version is passed.
void CreateAttributeTables(Data::Database& database, std::uint32_t archive_version) {
  RunInTransaction(database, {archive_version <= kLastTextNameVersion ? &AttributesTextNameTableSql
                                                                      : &AttributesTableSql,
                              &AttributesIndexSql});
}

void CreateMetaTables(Data::Database& database, std::uint32_t archive_version) {
  // Only a new archive's: the rank databases of an earlier one carry none.
  if (!Data::DoesTableExist(database, u"attributes")) {
    StoreArchiveIdentity(database, MakeArchiveIdentity());
  }
  CreateAttributeTables(database, archive_version);
  // Up to version 2 the work ends here, with neither a name encoding nor a stored version.
  if (archive_version <= kLastTextNameVersion) return;
  RunInTransaction(database, {&PropertyEncodingTableSql, &ArchivePropertiesTableSql});
  const std::unique_ptr<Data::Command> insert =
      database.GetConnection()->CreateCommand(ForSchema(database, InsertArchiveVersionSql));
  insert->BindInt32(1, static_cast<std::int32_t>(archive_version));
  insert->ExecuteNonQuery();
}

void CreateRankTables(RankedDatabaseProvider& provider, std::uint32_t archive_version) {
  const std::string identity = ReadArchiveIdentity(*provider.GetRankDatabase(kWriterDatabaseRank));
  for (std::uint32_t rank = kFirstRankDatabase; rank <= kLastRankDatabase; ++rank) {
    const std::shared_ptr<Data::Database> database = provider.GetReadWriteRankDatabase(rank);
    CreateItemTables(*database);
    CreateAttributeTables(*database, archive_version);
    // Copies only when the writer database has an identity and this one has none, so a repeated
    // call adds no second row and an archive without an identity stays without one.
    if (!identity.empty() && ReadArchiveIdentity(*database).empty()) {
      StoreArchiveIdentity(*database, identity);
    }
  }
}

// Returns an empty string both when the table is missing and when it has no row, so callers need
// only one test.
std::string ReadArchiveIdentity(Data::Database& database) {
  if (!Data::DoesTableExist(database, u"archiveIdentity")) return {};
  const std::unique_ptr<Data::QueryResult> result =
      database.GetConnection()
          ->CreateCommand(FormatWithArgument(u"SELECT value FROM {0}.archiveIdentity LIMIT 1",
                                             database.GetName()))
          ->ExecuteQuery();
  return result->IsValid() ? result->GetUtf8String(0) : std::string();
}

}  // namespace AppBackup::RankedSchema
