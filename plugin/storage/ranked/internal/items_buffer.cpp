/*
 * Headers pass from `queue_` through `batch_` to `retired_`: producers fill the first under the
 * lock, the writing thread cuts them into transactions, and the last holds headers already stored
 * whose content still has to be freed. One condition variable carries signals both ways, so each
 * wait tests its own predicate. `Flush` joins the worker before it touches the queue and the
 * batch, so from then on the calling thread is their only user.
 */
#include "plugin/storage/ranked/internal/items_buffer.h"

#include <iterator>
#include <new>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/thread.h"
#include "plugin/storage/ranked/internal/storage_error.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"
#include "plugin/storage/ranked/item_header.h"

namespace AppBackup {

// A limit of 0 counts as 1, which puts each header in a transaction of its own.
ItemsBuffer::ItemsBuffer(std::shared_ptr<Data::Connection> connection, std::uint32_t limit)
    : connection_(std::move(connection)), limit_(limit == 0 ? 1 : limit) {
  queue_.reserve(limit_);
}

// An exception leaving a destructor ends the process, so a `Common::Error` from the stop is only
// traced.
ItemsBuffer::~ItemsBuffer() {
  try {
    StopWriter();
  } catch (const Common::Error& error) {
    TraceErrorAsDebug(error);
  }
}

void ItemsBuffer::Add(std::shared_ptr<ItemHeader> header) {
  std::unique_lock<std::mutex> lock(lock_);
  ThrowStoredError();
  queue_.push_back(std::move(header));
  if (queue_.size() < limit_) return;
  if (!worker_) {
    running_ = true;
    worker_ = std::make_unique<Common::Thread>(&ItemsBuffer::WriterLoop, this);
  }
  // A counter, not a flag: with 4 seen, the take makes it 5, and this producer wakes even if
  // another has refilled the queue and set `work_` again by then.
  const std::uint64_t seen = takes_;
  work_ = true;
  changed_.notify_all();
  // While the worker writes, release what it wrote before: the producer waits for it anyway,
  // and frees what it allocated.
  if (!retired_.empty()) {
    Headers retired = std::exchange(retired_, {});
    // Releasing can take a while; without the lock the worker can take the queue meanwhile.
    lock.unlock();
    Release(retired);
    lock.lock();
  }
  changed_.wait(lock, [&] { return takes_ != seen; });
}

void ItemsBuffer::Flush() {
  StopWriter();
  {
    const std::lock_guard<std::mutex> guard(lock_);
    Release(std::exchange(retired_, {}));
    ThrowStoredError();
  }
  try {
    Headers written = AppendToBatch(std::exchange(queue_, {}));
    WriteBatch(written);
    Release(written);
  } catch (const Common::Error& error) {
    StoreError(error);
    throw;
  }
}

std::int32_t ItemsBuffer::WriterLoop(void* buffer) {
  static_cast<ItemsBuffer*>(buffer)->RunWorker();
  return 0;
}

void ItemsBuffer::RunWorker() {
  for (;;) {
    Headers taken;
    {
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait(lock, [&] { return work_ || !running_; });
      // A stop counts only when no work waits, so a full queue handed over just before it is still
      // taken.
      if (!work_) return;
      taken = TakeQueue();
      // After a failure nothing more is written: the tree already lost the failed batch.
      if (stored_error_.HasError()) continue;
    }
    if (worker_hook_) worker_hook_();
    try {
      Headers written = AppendToBatch(std::move(taken));
      const std::lock_guard<std::mutex> guard(lock_);
      if (retired_.empty()) {
        retired_ = std::move(written);
      } else {
        retired_.insert(retired_.end(), std::make_move_iterator(written.begin()),
                        std::make_move_iterator(written.end()));
      }
    } catch (...) {
      batch_.clear();
      Common::Error error = ErrorFromCurrentException(GetEmptyError());
      try {
        error = ProcessSqliteRankedStorageError(error);
      } catch (const Common::Error& translation_error) {
        error = translation_error;
      }
      // Unwinding has already dropped the guard of the try block, so `StoreError` can lock the
      // non-recursive mutex again.
      StoreError(error);
    }
  }
}

ItemsBuffer::Headers ItemsBuffer::TakeQueue() {
  Headers taken = std::exchange(queue_, {});
  queue_.reserve(limit_);
  work_ = false;
  ++takes_;
  changed_.notify_all();
  return taken;
}

ItemsBuffer::Headers ItemsBuffer::AppendToBatch(Headers headers) {
  Headers written;
  // Producers may push past the limit while others wait. With a limit of 100 and 102 headers
  // taken, 100 are written and 2 stay in `batch_`, ahead of the next queue, which keeps the order.
  for (std::shared_ptr<ItemHeader>& header : headers) {
    batch_.push_back(std::move(header));
    if (batch_.size() >= limit_) WriteBatch(written);
  }
  return written;
}

void ItemsBuffer::WriteBatch(Headers& written) {
  if (batch_.empty()) return;
  Headers batch = std::exchange(batch_, {});
  TransactionScope transaction(connection_);
  for (const std::shared_ptr<ItemHeader>& header : batch) header->Write();
  transaction.Commit();
  if (written.empty()) {
    written = std::move(batch);
  } else {
    written.insert(written.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
  }
}

void ItemsBuffer::Release(Headers headers) {
  for (const std::shared_ptr<ItemHeader>& header : headers) header->ReleaseContent();
}

void ItemsBuffer::StopWriter() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!worker_) return;
    running_ = false;
    changed_.notify_all();
  }
  // Waits without the lock, which the worker needs to see the stop and leave its loop.
  worker_->Wait();
  worker_.reset();
}

void ItemsBuffer::StoreError(const Common::Error& error) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (!stored_error_.HasError()) stored_error_ = error;
}

// Call with `lock_` held.
void ItemsBuffer::ThrowStoredError() {
  if (stored_error_.HasError()) throw stored_error_;
}

}  // namespace AppBackup
