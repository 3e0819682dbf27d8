/*
 * Collects the ranks of the blobs that pass through a tree of item writers and saves them as rows
 * for one bunch. A gathering writer notes a blob's rank in the shared statistics and then forwards
 * the call to the writer it wraps; child writers get the same statistics, so a whole tree fills
 * one set. Nothing reaches the database until `Store` is called, and closing a writer does not
 * call it.
 */
#include "plugin/storage/ranked/blob_ranks.h"

#include <mutex>
#include <set>
#include <utility>

#include "plugin/file/model/transactable.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/item_delegates.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/internal/storage_error.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6B15E8D3A0F2C947;

class SqliteRankedBlobRankStatistics final : public BlobRankStatistics {
 public:
  SqliteRankedBlobRankStatistics(std::shared_ptr<Data::Database> database, std::uint64_t bunch_id)
      : database_(std::move(database)), bunch_id_(bunch_id) {}

  void AddRank(std::uint32_t rank) override {
    const std::lock_guard<std::mutex> guard(lock_);
    ranks_.insert(rank);
  }

  // The set is kept after a commit, so a later call compares it again with the table. With rank 2
  // recorded and {1, 2} gathered, the first call inserts 1 and the next one inserts nothing. The
  // recorded ranks are read inside the transaction that inserts the missing ones.
  void Store() override {
    const std::lock_guard<std::mutex> guard(lock_);
    try {
      TransactionScope transaction(database_->GetConnection());
      const std::set<std::uint32_t> recorded = ReadBlobRanks(*database_, bunch_id_);
      const auto insert = database_->GetConnection()->CreateCommand(
          FormatWithArgument(u"INSERT INTO {0}.blobRanks VALUES (?,?)", database_->GetName()));
      // Bound once before the loop: the bunch id stays the same for the rows, and just the rank is
      // bound anew.
      insert->BindInt64(1, static_cast<std::int64_t>(bunch_id_));
      for (const std::uint32_t rank : ranks_) {
        if (recorded.count(rank) != 0) continue;
        insert->BindInt32(2, static_cast<std::int32_t>(rank));
        insert->ExecuteNonQuery();
      }
      transaction.Commit();
    } catch (const Common::Error& error) {
      // The transaction scope has already been left when this runs, because unwinding destroys it
      // before the handler starts.
      throw ProcessSqliteRankedStorageError(error);
    }
  }

 private:
  const std::shared_ptr<Data::Database> database_;
  const std::uint64_t bunch_id_;
  std::mutex lock_;  // guards the set and serialises Store
  std::set<std::uint32_t> ranks_;
};

class BlobRankGatheringItemWriter final : public ItemWriterDelegate, private Transactable {
 public:
  BlobRankGatheringItemWriter(std::shared_ptr<ItemWriter> writer,
                              std::shared_ptr<BlobRankStatistics> statistics)
      : ItemWriterDelegate(PointerVariant<ItemWriter>::Shared(std::move(writer))),
        statistics_(std::move(statistics)) {}
  // Has to happen in this destructor: in a base destructor a virtual call would no longer reach
  // this class's `Finalize`.
  ~BlobRankGatheringItemWriter() override { RollbackIfActive(kTransactableRollbackTraceLevel); }

  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    // Must precede the use of `statistics_`, which is null once the writer is finalized.
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    statistics_->AddRank(blob.identity.rank);
    return Wrapped().CreateBlob(blob);
  }

  void WriteBlob(BlobRecord& blob) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    statistics_->AddRank(blob.identity.rank);
    Wrapped().WriteBlob(blob);
  }

  // The child's own rank is not counted, since a child without blobs writes into no blob file.
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    std::shared_ptr<ItemWriter> child = Wrapped().CreateChild(rank, uid);
    return std::make_unique<BlobRankGatheringItemWriter>(std::move(child), statistics_);
  }

  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t, const ItemUid&) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }

  void AddChild(ItemRecord& item) override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    if (!item.blob.IsEmpty()) statistics_->AddRank(item.blob.Get().identity.rank);
    Wrapped().AddChild(item);
  }

  void Close() override { Commit(); }

 private:
  // A rollback leaves the wrapped writer unclosed and does not withdraw ranks already added, as
  // they live in the shared statistics.
  void Finalize(bool commit) override {
    if (commit) Wrapped().Close();
    statistics_.reset();
  }

  std::shared_ptr<BlobRankStatistics> statistics_;
};

}  // namespace

std::unique_ptr<BlobRankStatistics> CreateBlobRankStatistics(
    std::shared_ptr<Data::Database> writer_database, std::uint64_t bunch_id) {
  return std::make_unique<SqliteRankedBlobRankStatistics>(std::move(writer_database), bunch_id);
}

std::unique_ptr<ItemWriter> CreateBlobRankGatheringItemWriter(
    std::shared_ptr<ItemWriter> writer, std::shared_ptr<BlobRankStatistics> statistics) {
  return std::make_unique<BlobRankGatheringItemWriter>(std::move(writer), std::move(statistics));
}

}  // namespace AppBackup
