/*
 * Opens a ranked storage in an archive place and returns a candidate with a reader, a reader and a
 * writer, or neither. The stored version and the mode choose the path. Either path first finds and
 * opens the writer database, which is always reached through the plain place, and then decides
 * from the encryption mark or the options how the rank databases are reached. A bunch provider
 * ties the two together and is shared by the reader and the writer. The order matters: the mark
 * can be read or set only once the writer database is open.
 */
#include "plugin/storage/ranked/ranked_storage_opening.h"

#include <string>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/encrypting_archive_place.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/storage/chains/chain_registries.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/internal/last_bunch_finder.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/internal/storage_reader.h"
#include "plugin/storage/ranked/internal/storage_writer.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/storage_version.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x0C84E7B259DA316F;
constexpr std::int32_t kWarningLevel = 3;
constexpr std::uint32_t kBunchCacheCapacity = 3;
constexpr std::uint32_t kArchive3RequestBit = 0x80000000u;
// In this layout a single writer database serves the whole storage and its name is kept in a
// storage property. Any other stored version takes the name from a bunch id.
constexpr std::uint8_t kOneWriterDatabaseLayout = 1;

const char16_t* const kStorageName = u"SqliteRanked";
const char16_t* const kMetaProperty = u"SqliteRanked.meta";
// Serves both as the storage property's name and as the name of the row in the marks table.
const char16_t* const kEncryptionProperty = u"SqliteRanked.encryption";

// The encryption mark kept in the writer database, which is never encrypted: a place may keep
// its storage properties only for the session (the host archive's does), and a mark lost with
// them left the encrypted rank databases unreadable ("file is not a database").
const char16_t* const kMarksTable = u"storageMarks";
const char16_t* const kCreateMarksSql =
    u"CREATE TABLE IF NOT EXISTS main.storageMarks (name TEXT PRIMARY KEY)";
// With the name as primary key, OR IGNORE lets each encrypted session add the mark again and still
// leaves one row.
const char16_t* const kAddMarkSql = u"INSERT OR IGNORE INTO main.storageMarks VALUES (?)";
const char16_t* const kFindMarkSql = u"SELECT 1 FROM main.storageMarks WHERE name=?";

// Null reader and writer tell the caller that there is nothing here to open; no error is raised.
StorageCandidate EmptyCandidate() { return StorageCandidate{kStorageName, nullptr, nullptr, {}}; }

// Either mark is enough. The property is asked first and the table is the fallback for a place
// that lost its properties. The table check has to come before the query, because SQLite cannot
// prepare a SELECT on a missing table, and storages that were never encrypted have none.
bool IsProtected(ArchivePlace& place, Data::Database& writer_database) {
  if (place.FindStorageProperty(kEncryptionProperty).HasValue()) return true;
  if (!Data::DoesTableExist(writer_database, kMarksTable)) return false;
  const std::unique_ptr<Data::Command> find =
      writer_database.GetConnection()->CreateCommand(kFindMarkSql);
  find->BindString(1, kEncryptionProperty);
  // The query selects a constant, so a row's presence is the whole answer.
  return find->ExecuteQuery()->IsValid();
}

// Sets both marks that IsProtected looks for. Repeating it is harmless, as the table is made only
// when missing and the row is inserted once. IsProtected tests whether the property exists and
// ignores its value.
void MarkProtected(ArchivePlace& place, Data::Database& writer_database) {
  place.SetStorageProperty(kEncryptionProperty, u"");
  const std::shared_ptr<Data::Connection> connection = writer_database.GetConnection();
  Data::ExecuteSqlNonQuery(connection, kCreateMarksSql);
  const std::unique_ptr<Data::Command> add = connection->CreateCommand(kAddMarkSql);
  add->BindString(1, kEncryptionProperty);
  add->ExecuteNonQuery();
}

std::u16string BunchWriterDatabaseName(std::uint64_t bunch_id) {
  return GetBunchName(bunch_id, GetMetaDatabaseName());
}

[[noreturn]] void ThrowPasswordRequired() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kPasswordRequiredErrorCode,
                             GetMessageText(kMsgProtectedArchivePasswordRequired));
}

// The writer database a read opens: layout 1's named one, else the last intact bunch's; empty
// when there is none.
std::u16string FindWriterDatabaseToRead(const std::shared_ptr<ArchivePlace>& place,
                                        StorageVersion& version) {
  // A missing property yields an empty name here, which OpenForReading turns into an empty
  // candidate. Opening for modification throws in the same situation.
  if (version.GetStoredVersion() == kOneWriterDatabaseLayout) {
    const Core::Optional<std::u16string> meta = place->FindStorageProperty(kMetaProperty);
    return meta.HasValue() ? meta.Get() : std::u16string();
  }
  Core::Optional<std::uint64_t> last_intact;
  Core::Optional<std::uint64_t> last;
  // Both results are filled in, but reading uses only the intact one: if every chain is corrupted
  // there is nothing to read, even though a last bunch exists.
  ValidateStorageChains(SqliteRankedLastBunchFinder(), place, last_intact, last);
  if (last_intact.IsEmpty()) return {};
  return BunchWriterDatabaseName(last_intact.Get());
}

StorageCandidate OpenForReading(const std::shared_ptr<ArchivePlace>& place,
                                const ArchiveSessionOptions& options, StorageVersion& version) {
  const std::u16string name = FindWriterDatabaseToRead(place, version);
  // The empty name is tested first, so the place is never asked about a file without a name.
  if (name.empty() || !place->DoesExist(name)) return EmptyCandidate();

  std::shared_ptr<Data::Sqlite::Vfs> vfs = CreateVfsOverPlace(place);
  std::shared_ptr<Data::Database> writer_database = Data::OpenSqliteDatabaseForReading(name, vfs);
  std::shared_ptr<Data::Sqlite::Vfs> rank_vfs = vfs;
  // The writer database is opened through the plain VFS before this test, since it holds the mark.
  // Only the rank databases then switch to the decrypting place, and without a mark they share the
  // plain VFS.
  if (IsProtected(*place, *writer_database)) {
    std::shared_ptr<ArchivePlace> plain = place;
    const std::u16string password =
        options.Password.HasValue() ? options.Password.Get() : std::u16string();
    rank_vfs = CreateVfsOverPlace(CreateDecryptingArchivePlace(plain, password));
  }
  auto bunches = std::make_shared<ReadonlyBunchProvider>(place, std::move(rank_vfs),
                                                         writer_database, kBunchCacheCapacity);
  // The null writer marks the candidate as read-only.
  return StorageCandidate{
      kStorageName,
      CreateSqliteRankedStorageReader(place, writer_database, std::move(bunches)),
      nullptr,
      {}};
}

// The bunch directory and the item tables of the writer database, made when missing.
void CreateWriterTables(Data::Database& database) {
  {
    // The bunch directory and the blob ranks table are committed together. The item tables are
    // created after that commit, outside this transaction.
    TransactionScope transaction(database.GetConnection());
    CreateBunchesTable(database);
    // The schema text has a slot for the database name, so the table lands in this database and
    // not in another one attached to the connection.
    Data::ExecuteSqlNonQuery(
        database.GetConnection(),
        FormatWithArgument(RankedSchema::BlobRanksTableSql, database.GetName()));
    transaction.Commit();
  }
  RankedSchema::CreateItemTables(database);
}

// The place the rank databases are written through: an encrypting one when the options ask for
// encryption (the storage is marked first), the plain one otherwise.
std::shared_ptr<ArchivePlace> ChooseRankPlace(const std::shared_ptr<ArchivePlace>& place,
                                              const ArchiveSessionOptions& options,
                                              Data::Database& writer_database) {
  if (!IsStorageEncryptionRequested(options)) {
    // Writing without encryption into a storage already marked protected is refused. Otherwise
    // plain rank databases would join the encrypted ones, and a later read, which has one mark for
    // the whole storage, would try to decrypt them all.
    if (IsProtected(*place, writer_database)) ThrowPasswordRequired();
    return place;
  }
  const EncryptionSetting& encryption = options.StorageAccess.Get().Encryption;
  // An empty password would mark the storage protected and fail only at the first rank database,
  // leaving a storage nobody can open: refuse it before anything is marked.
  if (encryption.Password.empty()) ThrowPasswordRequired();
  // The mark is set before the encrypting place is handed out, so no encrypted rank database can
  // be written to a storage that is not marked.
  MarkProtected(*place, writer_database);
  std::shared_ptr<ArchivePlace> plain = place;
  return CreateEncryptingArchivePlace(plain, encryption.Password,
                                      static_cast<std::int32_t>(encryption.Algorithm));
}

}  // namespace

// Entry point for both reading and writing. A version this code cannot handle is traced as a
// warning and gives an empty candidate, so the caller gets no exception for it.
StorageCandidate OpenSqliteRankedStorage(const std::shared_ptr<ArchivePlace>& place,
                                         std::int32_t mode, const ArchiveSessionOptions& options) {
  SqliteRankedStorageVersion version(place);
  if (!version.IsCompatible()) {
    TraceError(kWarningLevel,
               CreateIncompatibleStorageVersionError(TARVO_ERROR_SITE(kSiteConstant), version));
    return EmptyCandidate();
  }
  // The top bit alone does not ask for writing. Modes 0 and 0x80000000 both leave 0 after the mask
  // and open for reading; 1 and 0x80000001 leave 1 and open for modification. The cast to unsigned
  // keeps the mask well defined for a negative mode.
  if ((static_cast<std::uint32_t>(mode) & ~kArchive3RequestBit) != 0) {
    return OpenSqliteRankedStorageForModifying(place, mode, options, version);
  }
  return OpenForReading(place, options, version);
}

StorageCandidate OpenSqliteRankedStorageForModifying(const std::shared_ptr<ArchivePlace>& place,
                                                     std::int32_t mode,
                                                     const ArchiveSessionOptions& options,
                                                     StorageVersion& version) {
  Core::Optional<std::uint64_t> last_intact;
  Core::Optional<std::uint64_t> last;
  const bool one_writer_database = version.GetStoredVersion() == kOneWriterDatabaseLayout;
  std::u16string name;
  if (one_writer_database) {
    // This layout cannot be modified without the recorded name, so a missing property throws; no
    // name is made up.
    name = GetOptionalOrThrow(place->FindStorageProperty(kMetaProperty),
                              TARVO_ERROR_SITE(kSiteConstant));
  } else {
    ValidateStorageChains(SqliteRankedLastBunchFinder(), place, last_intact, last);
    // An intact chain is continued in its own writer database. If only corrupted ones exist, the
    // next id is taken so that their files stay untouched, and an empty storage starts at 1. With
    // last intact 5 the name is bunch 5's; with no intact one and last 5 it is bunch 6's.
    name = BunchWriterDatabaseName(last_intact.HasValue() ? last_intact.Get()
                                   : last.HasValue()      ? last.Get() + 1
                                                          : 1);
  }

  std::shared_ptr<RenamingMirroringEngine> meta_engine =
      CreateRenamingFileMirroringEngineDelegate(CreateDatabaseMirroringEngine(place));
  std::shared_ptr<Data::Database> writer_database =
      Data::OpenSqliteDatabaseForWriting(name, CreateVfsOverMirroringEngine(meta_engine));
  // Must come before ReadMaxBunchId, which reads the bunch directory that this call creates in a
  // new database.
  CreateWriterTables(*writer_database);
  if (one_writer_database) {
    // Chains are not validated for this layout, so the highest recorded bunch stands for both the
    // last intact and the last one.
    last_intact = ReadMaxBunchId(*writer_database);
    last = last_intact;
  }

  // Chosen only now because the mark is looked up or written in the writer database. The engine
  // for that database was already built over the plain place, so encryption applies to the rank
  // databases alone.
  const std::shared_ptr<ArchivePlace> rank_place =
      ChooseRankPlace(place, options, *writer_database);
  std::shared_ptr<FileMirroringEngine> rank_engine = CreateDatabaseMirroringEngine(rank_place);
  // The provider gets two ways to the rank files: a VFS directly over the place for reading and
  // one over the mirroring engine for writing. Both use the chosen place, so what is written
  // encrypted is also read back decrypted.
  auto bunches = std::make_shared<ReadWriteBunchProvider>(
      place, CreateVfsOverPlace(rank_place), writer_database, kBunchCacheCapacity,
      CreateVfsOverMirroringEngine(rank_engine));
  // The reader takes a copy of the provider pointer, so it has to be created before the writer,
  // which is given the pointer by move. Both then work on the same bunches.
  std::shared_ptr<ItemStorageReader> reader =
      CreateSqliteRankedStorageReader(place, writer_database, bunches);
  // The writer also receives the two mirroring engines whose VFSs the databases already use, along
  // with both bunch ids, which differ when the newest chain is corrupted.
  std::shared_ptr<ItemStorageWriter> writer = CreateSqliteRankedStorageWriter(
      place, static_cast<std::uint32_t>(mode), writer_database, last_intact, last,
      std::move(bunches), std::move(meta_engine), std::move(rank_engine));
  return StorageCandidate{kStorageName, std::move(reader), std::move(writer), {}};
}

}  // namespace AppBackup
