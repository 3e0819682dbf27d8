/*
 * Wraps an item writer and collects the backup times of the children created through it, then
 * writes their minimum and maximum to the bunch's row when it is closed. Times are gathered in
 * memory under a mutex, so creating a child costs no database access. `Close` first closes the
 * wrapped writer, and only when that succeeds does it touch the row.
 */
#include "plugin/storage/ranked/backup_time_gathering_writer.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "plugin/foundation/text/message_format.h"
#include "plugin/items/item_delegates.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/storage_error.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"

namespace AppBackup {
namespace {

class BackupTimeGatheringWriter final : public ItemWriterDelegate {
 public:
  BackupTimeGatheringWriter(std::shared_ptr<ItemWriter> writer,
                            std::shared_ptr<Data::Database> database, std::uint64_t bunch_id)
      : ItemWriterDelegate(PointerVariant<ItemWriter>::Shared(std::move(writer))),
        database_(std::move(database)),
        bunch_id_(bunch_id) {}

  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    // Noted before the child is created, so the time counts even if the wrapped writer then
    // throws.
    NoteTime(uid.backup_time);
    return Wrapped().CreateChild(rank, uid);
  }

  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    NoteTime(uid.backup_time);
    return Wrapped().CreateReferencedChild(rank, uid);
  }

  void Close() override {
    // Stands outside the `try` below, so the wrapped writer's errors are not converted into
    // storage errors.
    Wrapped().Close();
    std::int64_t first = 0;
    std::int64_t last = 0;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      // `minmax_element` returns the end iterator for an empty list, which must not be
      // dereferenced.
      if (times_.empty()) return;
      const auto [low, high] = std::minmax_element(times_.begin(), times_.end());
      first = *low;
      last = *high;
    }
    try {
      WidenRange(first, last);
    } catch (const Common::Error& error) {
      throw ProcessSqliteRankedStorageError(error);
    }
  }

 private:
  void NoteTime(std::int64_t time) {
    const std::lock_guard<std::mutex> guard(lock_);
    times_.push_back(time);
  }

  void WidenRange(std::int64_t first, std::int64_t last) {
    const std::shared_ptr<Data::Connection> connection = database_->GetConnection();
    TransactionScope transaction(connection);
    // Each condition lets a time move outward only. With a row of 10 to 20 and a session of 5 to
    // 15, `firstTime` becomes 5 and `lastTime` stays 20, because 20 < 15 is false.
    const struct {
      const char16_t* sql;
      std::int64_t time;
    } updates[] = {
        {u"UPDATE {0}.bunches SET firstTime=?1 WHERE bunchId=?2 AND (firstTime ISNULL OR "
         u"firstTime>?1)",
         first},
        {u"UPDATE {0}.bunches SET lastTime=?1 WHERE bunchId=?2 AND (lastTime ISNULL OR "
         u"lastTime<?1)",
         last}};
    for (const auto& update : updates) {
      const auto command =
          connection->CreateCommand(FormatWithArgument(update.sql, database_->GetName()));
      command->BindInt64(1, update.time);
      command->BindInt64(2, static_cast<std::int64_t>(bunch_id_));
      command->ExecuteNonQuery();
    }
    // Reached after both updates have succeeded, so the row never gets a new first time without
    // its last time being handled too.
    transaction.Commit();
  }

  const std::shared_ptr<Data::Database> database_;
  const std::uint64_t bunch_id_;
  std::mutex lock_;  // guards the times
  std::vector<std::int64_t> times_;
};

}  // namespace

std::unique_ptr<ItemWriter> CreateBackupTimeGatheringWriter(
    std::shared_ptr<ItemWriter> writer, std::shared_ptr<Data::Database> writer_database,
    std::uint64_t bunch_id) {
  return std::make_unique<BackupTimeGatheringWriter>(std::move(writer), std::move(writer_database),
                                                     bunch_id);
}

}  // namespace AppBackup
