// `AppBackup::RankedDatabaseProvider`: the databases of one bunch by rank. Rank 0 is the storage's
// writer database, put in at creation; ranks 1 to 3 are the bunch's rank database files
// ("bunch_<id>_rank_<r>_meta.sqlite"), attached on first use as schema "bunch_<id>_<r>" to one
// in-memory connection for reading and one for modifying, opened lazily through the read and
// write VFS. Whichever connection attaches a rank first serves every later request for it; all
// ranks on one connection share its transactions.
//
// Thread-safe: one mutex makes look-up, connection opening and ATTACH one critical section. The
// returned databases are shared; their statements are serialised by their users. Attach failures
// go through `ProcessSqliteRankedStorageError` (a full mirror volume becomes 0x1630004) and leave
// nothing cached, so the next request tries again. A rank database is attached only when it
// carries the writer database's archive identity (a new archive's: `CreateMetaTables`), so that
// another archive's, copied or linked in, is refused, not read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "plugin/foundation/threads/mutex.h"

namespace Data {
class Connection;
class Database;
namespace Sqlite {
class Vfs;
}
}  // namespace Data

namespace AppBackup {

inline constexpr std::uint32_t kWriterDatabaseRank = 0;
inline constexpr std::uint32_t kFirstRankDatabase = 1;
inline constexpr std::uint32_t kLastRankDatabase = 3;

// "rank_{0}_meta.sqlite".
std::u16string GetRankDatabaseName(std::uint32_t rank);
// The rank-0 name: the second part of a bunch's writer database name.
std::u16string GetMetaDatabaseName();

class RankedDatabaseProvider {
 public:
  // `write_vfs` may be null for a bunch that is only read; `writer_database` becomes rank 0.
  RankedDatabaseProvider(std::shared_ptr<Data::Sqlite::Vfs> read_vfs,
                         std::shared_ptr<Data::Sqlite::Vfs> write_vfs, std::uint64_t bunch_id,
                         std::shared_ptr<Data::Database> writer_database);
  ~RankedDatabaseProvider();
  RankedDatabaseProvider(const RankedDatabaseProvider&) = delete;
  RankedDatabaseProvider& operator=(const RankedDatabaseProvider&) = delete;

  std::shared_ptr<Data::Database> GetRankDatabase(std::uint32_t rank);
  // Raises the failed-expression error "!!VfsForWrite" on a provider without a write VFS.
  std::shared_ptr<Data::Database> GetReadWriteRankDatabase(std::uint32_t rank);
  // The read-write connection, opened if needed, for the bunch's items buffer.
  std::shared_ptr<Data::Connection> GetReadWriteConnection();

  std::uint64_t GetBunchId() const { return bunch_id_; }

 private:
  std::shared_ptr<Data::Database> GetAttached(std::uint32_t rank, bool read_write);
  // Throws 0x4000d naming rank `rank`'s file unless it carries the identity of the writer
  // database, or none where that has none; a database without tables yet passes.
  void RequireArchiveIdentity(Data::Database& database, std::uint32_t rank);
  void EnsureReadConnectionOpened();
  void EnsureReadWriteConnectionOpened();

  Mutex lock_;  // guards every member below
  const std::shared_ptr<Data::Sqlite::Vfs> read_vfs_;
  const std::shared_ptr<Data::Sqlite::Vfs> write_vfs_;
  const std::uint64_t bunch_id_;
  std::shared_ptr<Data::Connection> read_connection_;
  std::shared_ptr<Data::Connection> read_write_connection_;
  std::map<std::uint32_t, std::shared_ptr<Data::Database>> rank_databases_;
  std::optional<std::string> archive_identity_;  // the writer database's, once read
};

// Attaches rank `rank` of bunch `bunch_id` to `connection`; errors translated as above.
std::shared_ptr<Data::Database> AttachRankDatabase(std::shared_ptr<Data::Connection> connection,
                                                   std::uint64_t bunch_id, std::uint32_t rank);

}  // namespace AppBackup
