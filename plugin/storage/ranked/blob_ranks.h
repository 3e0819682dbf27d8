// Which ranks' blob files a bunch wrote into. Every writer below a session's root is wrapped in a
// `BlobRankGatheringItemWriter`, which reports the rank of each blob to the bunch's
// `BlobRankStatistics`; when the root commits, `Store` adds the new ranks to `blobRanks` (rank
// files that exist are then found and deleted with the bunch).
//
// The statistics are shared by the writers of all threads and guard their set with a mutex.
// `Store` runs in one transaction; its errors pass through `ProcessSqliteRankedStorageError`.
// A gathering writer refuses checked operations after `Close` with 0x15D0015, and
// `CreateReferencedChild` always with 0x15D0016.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/items/item_writer.h"

namespace Data {
class Database;
}

namespace AppBackup {

class BlobRankStatistics {
 public:
  virtual void AddRank(std::uint32_t rank) = 0;
  // Inserts the ranks not recorded yet; may run again and inserts only what is missing.
  virtual void Store() = 0;
  virtual ~BlobRankStatistics() = default;
};

std::unique_ptr<BlobRankStatistics> CreateBlobRankStatistics(
    std::shared_ptr<Data::Database> writer_database, std::uint64_t bunch_id);

std::unique_ptr<ItemWriter> CreateBlobRankGatheringItemWriter(
    std::shared_ptr<ItemWriter> writer, std::shared_ptr<BlobRankStatistics> statistics);

}  // namespace AppBackup
