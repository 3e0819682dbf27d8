// The objects of a bunch by its id. `ReadonlyBunchProvider` hands out a bunch's rank databases and
// blob reader and keeps those of the most recently used bunches (capacity 0: no limit);
// `ReadWriteBunchProvider` also opens bunches for writing (adding the items buffer over the
// bunch's read-write connection and the blob writer) and keeps them until released. Blob files
// are read and written in the storage's place itself.
//
// Thread-safe: one spin lock guards both caches for the whole of every operation, opening a
// bunch's read-write connection and closing its blob writer included. Bunches handed out stay
// usable after the provider forgot them; the provider's destruction closes nothing.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "plugin/foundation/threads/spin_lock.h"

namespace Data {
class Database;
namespace Sqlite {
class Vfs;
}
}  // namespace Data

namespace AppBackup {

class ArchivePlace;
class ItemsBuffer;
class PositionalReader;
class PositionalWriter;
class RankedDatabaseProvider;

// Headers per transaction of a bunch's items buffer.
inline constexpr std::uint32_t kItemsBufferLimit = 100;

struct ReadonlyBunch {
  std::shared_ptr<RankedDatabaseProvider> database_provider;
  std::shared_ptr<PositionalReader> blob_reader;
};

struct ReadWriteBunch {
  std::shared_ptr<RankedDatabaseProvider> database_provider;
  std::shared_ptr<PositionalReader> blob_reader;
  std::shared_ptr<ItemsBuffer> items_buffer;
  std::shared_ptr<PositionalWriter> blob_writer;
};

class ReadonlyBunchProvider {
 public:
  // `writer_database` is rank 0 of every bunch.
  ReadonlyBunchProvider(std::shared_ptr<ArchivePlace> place,
                        std::shared_ptr<Data::Sqlite::Vfs> read_vfs,
                        std::shared_ptr<Data::Database> writer_database, std::uint32_t capacity);
  virtual ~ReadonlyBunchProvider();
  ReadonlyBunchProvider(const ReadonlyBunchProvider&) = delete;
  ReadonlyBunchProvider& operator=(const ReadonlyBunchProvider&) = delete;

  virtual ReadonlyBunch GetBunch(std::uint64_t bunch_id);

 protected:
  // Under the lock: the cached bunch, made and cached (evicting the least recent) when missing.
  ReadonlyBunch GetCachedBunch(std::uint64_t bunch_id);
  void ForgetCachedBunch(std::uint64_t bunch_id);
  std::shared_ptr<RankedDatabaseProvider> CreateDatabaseProvider(
      std::uint64_t bunch_id, std::shared_ptr<Data::Sqlite::Vfs> write_vfs) const;

  SpinLock lock_;
  const std::shared_ptr<ArchivePlace> place_;

 private:
  struct CachedBunch {
    ReadonlyBunch bunch;
    std::list<std::uint64_t>::iterator recency;
  };

  const std::shared_ptr<Data::Sqlite::Vfs> read_vfs_;
  const std::shared_ptr<Data::Database> writer_database_;
  const std::uint32_t capacity_;
  std::map<std::uint64_t, CachedBunch> cache_;
  std::list<std::uint64_t> recency_;  // most recent first
};

class ReadWriteBunchProvider final : public ReadonlyBunchProvider {
 public:
  ReadWriteBunchProvider(std::shared_ptr<ArchivePlace> place,
                         std::shared_ptr<Data::Sqlite::Vfs> read_vfs,
                         std::shared_ptr<Data::Database> writer_database, std::uint32_t capacity,
                         std::shared_ptr<Data::Sqlite::Vfs> write_vfs);

  // An open bunch answers with its own databases and reader.
  ReadonlyBunch GetBunch(std::uint64_t bunch_id) override;
  ReadWriteBunch GetReadWriteBunch(std::uint64_t bunch_id);
  // Forgets the bunch; an open one has its blob writer closed first (a failure keeps it open).
  void ReleaseBunch(std::uint64_t bunch_id);
  // Releases every open bunch, lowest id first; bunches only cached stay.
  void ReleaseAllBunches();

 private:
  void ReleaseOpenBunch(std::map<std::uint64_t, ReadWriteBunch>::iterator open);

  const std::shared_ptr<Data::Sqlite::Vfs> write_vfs_;
  std::map<std::uint64_t, ReadWriteBunch> open_;
};

}  // namespace AppBackup
