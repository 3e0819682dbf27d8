#include "plugin/storage/ranked/internal/ranked_database_provider.h"

#include <mutex>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/storage/ranked/internal/storage_error.h"
#include "plugin/storage/ranked/schema_statements.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2C8E41F7B06A93D5;

const std::u16string kInMemoryDatabase = u":memory:";

std::u16string RankText(std::uint32_t rank) {
  const std::string digits = std::to_string(rank);
  return std::u16string(digits.begin(), digits.end());
}

// A rank database attached for writing is a local mirror that no other connection opens, and it is
// copied into the place only once its connection has let it go. Holding its lock from the first
// write on spares every transaction of the items buffer, for each attached file, what the normal
// locking mode does at its start and end: the lock calls, the probe for a hot journal and the
// re-read of the file header.
void HoldLockUntilReleased(Data::Database& database) {
  Data::ExecuteSqlNonQuery(
      database.GetConnection(),
      FormatWithArgument(u"PRAGMA {0}.locking_mode=EXCLUSIVE", database.GetName()));
}

}  // namespace

std::u16string GetRankDatabaseName(std::uint32_t rank) {
  return FormatWithArgument(u"rank_{0}_meta.sqlite", RankText(rank));
}

std::u16string GetMetaDatabaseName() { return GetRankDatabaseName(kWriterDatabaseRank); }

RankedDatabaseProvider::RankedDatabaseProvider(std::shared_ptr<Data::Sqlite::Vfs> read_vfs,
                                               std::shared_ptr<Data::Sqlite::Vfs> write_vfs,
                                               std::uint64_t bunch_id,
                                               std::shared_ptr<Data::Database> writer_database)
    : read_vfs_(std::move(read_vfs)), write_vfs_(std::move(write_vfs)), bunch_id_(bunch_id) {
  rank_databases_.emplace(kWriterDatabaseRank, std::move(writer_database));
}

// Attached schemas go before the connections they are attached to.
RankedDatabaseProvider::~RankedDatabaseProvider() { rank_databases_.clear(); }

std::shared_ptr<Data::Database> RankedDatabaseProvider::GetRankDatabase(std::uint32_t rank) {
  return GetAttached(rank, false);
}

std::shared_ptr<Data::Database> RankedDatabaseProvider::GetReadWriteRankDatabase(
    std::uint32_t rank) {
  return GetAttached(rank, true);
}

std::shared_ptr<Data::Connection> RankedDatabaseProvider::GetReadWriteConnection() {
  const std::lock_guard<Mutex> guard(lock_);
  EnsureReadWriteConnectionOpened();
  return read_write_connection_;
}

std::shared_ptr<Data::Database> RankedDatabaseProvider::GetAttached(std::uint32_t rank,
                                                                    bool read_write) {
  const std::lock_guard<Mutex> guard(lock_);
  const auto found = rank_databases_.find(rank);
  if (found != rank_databases_.end()) return found->second;
  if (read_write) {
    EnsureReadWriteConnectionOpened();
  } else {
    EnsureReadConnectionOpened();
  }
  std::shared_ptr<Data::Database> database =
      AttachRankDatabase(read_write ? read_write_connection_ : read_connection_, bunch_id_, rank);
  RequireArchiveIdentity(*database, rank);
  if (read_write) HoldLockUntilReleased(*database);
  rank_databases_.emplace(rank, database);
  return database;
}

void RankedDatabaseProvider::RequireArchiveIdentity(Data::Database& database, std::uint32_t rank) {
  // Not yet given its tables: a new bunch's, which gets the identity with them.
  if (!Data::DoesTableExist(database, u"items")) return;
  if (!archive_identity_.has_value()) {
    archive_identity_ = RankedSchema::ReadArchiveIdentity(*rank_databases_.at(kWriterDatabaseRank));
  }
  // An archive written before identities has none in any of its databases.
  if (RankedSchema::ReadArchiveIdentity(database) == *archive_identity_) return;
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kDamagedDatabaseErrorCode,
                             FormatWithArgument(GetMessageText(kMsgDatabaseOfAnotherArchive),
                                                GetBunchName(bunch_id_, GetRankDatabaseName(rank)))
                                 .c_str());
}

void RankedDatabaseProvider::EnsureReadConnectionOpened() {
  if (read_connection_) return;
  read_connection_ =
      Data::OpenSqliteDatabaseForReading(kInMemoryDatabase, read_vfs_)->GetConnection();
}

void RankedDatabaseProvider::EnsureReadWriteConnectionOpened() {
  if (read_write_connection_) return;
  if (!write_vfs_) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "!!VfsForWrite");
  read_write_connection_ =
      Data::OpenSqliteDatabaseForWriting(kInMemoryDatabase, write_vfs_)->GetConnection();
}

std::shared_ptr<Data::Database> AttachRankDatabase(std::shared_ptr<Data::Connection> connection,
                                                   std::uint64_t bunch_id, std::uint32_t rank) {
  try {
    return Data::AttachDatabase(std::move(connection),
                                GetBunchName(bunch_id, GetRankDatabaseName(rank)),
                                GetBunchName(bunch_id, RankText(rank)));
  } catch (const Common::Error& error) {
    throw ProcessSqliteRankedStorageError(error);
  }
}

}  // namespace AppBackup
