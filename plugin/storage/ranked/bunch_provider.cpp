/*
 * Builds the objects of a bunch on demand and shares them among callers by bunch id. Two stores
 * are kept apart: a read cache ordered by last use, from which bunches may be evicted, and a map
 * of bunches opened for writing, which stay until released. The read-write provider looks in the
 * open map first and falls back to the cache. The public methods take `lock_` and the protected
 * and private helpers rely on it being held, so a helper must not call a public method.
 */
#include "plugin/storage/ranked/bunch_provider.h"

#include <mutex>
#include <utility>

#include "plugin/places/archive_place.h"
#include "plugin/storage/ranked/internal/blob_files.h"
#include "plugin/storage/ranked/internal/items_buffer.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"

namespace AppBackup {

ReadonlyBunchProvider::ReadonlyBunchProvider(std::shared_ptr<ArchivePlace> place,
                                             std::shared_ptr<Data::Sqlite::Vfs> read_vfs,
                                             std::shared_ptr<Data::Database> writer_database,
                                             std::uint32_t capacity)
    : place_(std::move(place)),
      read_vfs_(std::move(read_vfs)),
      writer_database_(std::move(writer_database)),
      capacity_(capacity) {}

ReadonlyBunchProvider::~ReadonlyBunchProvider() = default;

ReadonlyBunch ReadonlyBunchProvider::GetBunch(std::uint64_t bunch_id) {
  const std::lock_guard<SpinLock> guard(lock_);
  return GetCachedBunch(bunch_id);
}

ReadonlyBunch ReadonlyBunchProvider::GetCachedBunch(std::uint64_t bunch_id) {
  const auto found = cache_.find(bunch_id);
  if (found != cache_.end()) {
    // Moves the list node itself, so the iterator stored in the cache entry stays valid.
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    return found->second.bunch;
  }
  // Made before the eviction below, so a failure here leaves the cache as it was. The null write
  // VFS makes the bunch unfit for writing.
  ReadonlyBunch bunch{CreateDatabaseProvider(bunch_id, nullptr),
                      CreateMultiFilePositionalReader(place_, bunch_id)};
  // With capacity 3 and a recency list of 1, 3, 2, a request for bunch 4 drops 2 and leaves 4, 1,
  // 3. The map entry goes first because its key is read from the list's last node.
  if (capacity_ != 0 && cache_.size() >= capacity_) {
    cache_.erase(recency_.back());
    recency_.pop_back();
  }
  // The node must exist before the entry, which stores an iterator to it.
  recency_.push_front(bunch_id);
  cache_.emplace(bunch_id, CachedBunch{bunch, recency_.begin()});
  return bunch;
}

void ReadonlyBunchProvider::ForgetCachedBunch(std::uint64_t bunch_id) {
  const auto found = cache_.find(bunch_id);
  if (found == cache_.end()) return;
  recency_.erase(found->second.recency);
  cache_.erase(found);
}

std::shared_ptr<RankedDatabaseProvider> ReadonlyBunchProvider::CreateDatabaseProvider(
    std::uint64_t bunch_id, std::shared_ptr<Data::Sqlite::Vfs> write_vfs) const {
  return std::make_shared<RankedDatabaseProvider>(read_vfs_, std::move(write_vfs), bunch_id,
                                                  writer_database_);
}

ReadWriteBunchProvider::ReadWriteBunchProvider(std::shared_ptr<ArchivePlace> place,
                                               std::shared_ptr<Data::Sqlite::Vfs> read_vfs,
                                               std::shared_ptr<Data::Database> writer_database,
                                               std::uint32_t capacity,
                                               std::shared_ptr<Data::Sqlite::Vfs> write_vfs)
    : ReadonlyBunchProvider(std::move(place), std::move(read_vfs), std::move(writer_database),
                            capacity),
      write_vfs_(std::move(write_vfs)) {}

ReadonlyBunch ReadWriteBunchProvider::GetBunch(std::uint64_t bunch_id) {
  const std::lock_guard<SpinLock> guard(lock_);
  const auto open = open_.find(bunch_id);
  if (open != open_.end()) return {open->second.database_provider, open->second.blob_reader};
  // Calls the helper and not the base `GetBunch`, which would take `lock_` a second time.
  return GetCachedBunch(bunch_id);
}

// A copy in the read cache is neither used nor dropped here; while the bunch is open, `GetBunch`
// simply does not reach it.
ReadWriteBunch ReadWriteBunchProvider::GetReadWriteBunch(std::uint64_t bunch_id) {
  const std::lock_guard<SpinLock> guard(lock_);
  const auto open = open_.find(bunch_id);
  if (open != open_.end()) return open->second;
  std::shared_ptr<RankedDatabaseProvider> databases = CreateDatabaseProvider(bunch_id, write_vfs_);
  std::shared_ptr<PositionalReader> reader = CreateMultiFilePositionalReader(place_, bunch_id);
  auto buffer =
      std::make_shared<ItemsBuffer>(databases->GetReadWriteConnection(), kItemsBufferLimit);
  ReadWriteBunch bunch{std::move(databases), std::move(reader), std::move(buffer),
                       CreateMultiFilePositionalWriter(place_, bunch_id)};
  // Entered last, when its parts exist, so a failure while opening leaves no half-made bunch in
  // the map.
  return open_.emplace(bunch_id, std::move(bunch)).first->second;
}

void ReadWriteBunchProvider::ReleaseBunch(std::uint64_t bunch_id) {
  const std::lock_guard<SpinLock> guard(lock_);
  // Dropped as well, or the next `GetBunch` could return databases and a reader made before the
  // bunch was written.
  ForgetCachedBunch(bunch_id);
  const auto open = open_.find(bunch_id);
  if (open != open_.end()) ReleaseOpenBunch(open);
}

void ReadWriteBunchProvider::ReleaseAllBunches() {
  const std::lock_guard<SpinLock> guard(lock_);
  // Starts again from `begin()` in each round because the release erases that entry. If closing a
  // writer throws, the loop ends and the bunches not yet released stay open.
  while (!open_.empty()) {
    ForgetCachedBunch(open_.begin()->first);
    ReleaseOpenBunch(open_.begin());
  }
}

void ReadWriteBunchProvider::ReleaseOpenBunch(
    std::map<std::uint64_t, ReadWriteBunch>::iterator open) {
  open->second.blob_writer->Close();
  open_.erase(open);
}

}  // namespace AppBackup
