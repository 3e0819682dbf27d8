// The schema of a ranked storage database: the texts of its table, index and archive-version
// statements ("{0}" stands for the target schema), and the steps that run them. Every statement is
// CREATE ... IF NOT EXISTS (or INSERT OR IGNORE), so a database keeps the variant its tables were
// first created with. The texts are constants built at load, read by any thread without locking.
//
// Each step runs its statements in one transaction, rolled back when a statement fails (the
// statement's error propagates); SQLite's refusals arrive as 0x15f0001.
#pragma once

#include <cstdint>
#include <string>

namespace Data {
class Database;
}
namespace AppBackup {
class RankedDatabaseProvider;
}

namespace AppBackup::RankedSchema {

extern const std::u16string ItemsTableSql;
extern const std::u16string BlobsTableSql;
extern const std::u16string ChildrenRefsTableSql;
extern const std::u16string ChildrenRefsIndexSql;
extern const std::u16string ChildrenTableSql;
extern const std::u16string ChildrenIndexSql;
extern const std::u16string ChildrenRanksTableSql;
extern const std::u16string AttributesTableSql;          // name INTEGER: archive versions above 2
extern const std::u16string AttributesTextNameTableSql;  // name TEXT: versions 2 and below
extern const std::u16string AttributesIndexSql;
extern const std::u16string AttributesRanksTableSql;
extern const std::u16string PropertyEncodingTableSql;
extern const std::u16string ArchivePropertiesTableSql;
extern const std::u16string InsertArchiveVersionSql;
// The archive's identity: one row in the writer database and in each of its rank databases.
extern const std::u16string ArchiveIdentityTableSql;
// The bunch directory of the writer database.
extern const std::u16string BunchesTableSql;
extern const std::u16string BunchesIndexSql;
extern const std::u16string BlobRanksTableSql;

// items, blobs, childrenRefs, children, childrenRanks and attributesRanks with their indexes.
void CreateItemTables(Data::Database& database);
// attributes in the variant of `archive_version`, with its index.
void CreateAttributeTables(Data::Database& database, std::uint32_t archive_version);
// The attribute tables; above version 2 also propertyEncoding and archiveProperties, and the
// 'ArchiveVersion' row (kept when already there). A writer database that had no attribute table
// yet, a new archive's, first gets the archiveIdentity table with its one row, a random GUID in
// its text form, whatever the version.
void CreateMetaTables(Data::Database& database, std::uint32_t archive_version);
// The item and attribute tables in the read-write rank databases 1, 2 and 3 of the provider's
// bunch, attaching each on first use, and in each the identity of the writer database (rank 0),
// where it has one and the rank none yet; ranks done before a failing one keep their tables.
void CreateRankTables(RankedDatabaseProvider& provider, std::uint32_t archive_version);
// The archive identity the database carries; empty where there is none (an archive written before
// identities, or a rank database not yet given its tables).
std::string ReadArchiveIdentity(Data::Database& database);

}  // namespace AppBackup::RankedSchema
