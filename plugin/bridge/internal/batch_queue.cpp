#include "plugin/bridge/internal/batch_queue.h"

#include <utility>

namespace AppBackup::Detail {

BatchQueue::BatchQueue(std::uint64_t capacity) : capacity_(capacity), low_water_(capacity / 2) {}

BatchQueue::Posted BatchQueue::Post(std::unique_ptr<WriteOperationsBatch>& batch) {
  std::unique_lock lock(mutex_);
  while (!refusing_ && waiting_.load() >= capacity_) {
    blocked_posters_.fetch_add(1);
    // Read again after announcing the wait: the worker may have passed the low-water mark before
    // it could see this poster.
    if (waiting_.load() >= capacity_) room_.wait(lock);
    blocked_posters_.fetch_sub(1);
  }
  if (refusing_) return Posted::kRefused;
  queued_.push_back(std::move(batch));
  waiting_.fetch_add(1);
  if (worker_running_) return Posted::kQueued;
  worker_running_ = true;
  return Posted::kStartWorker;
}

void BatchQueue::Close() {
  {
    std::lock_guard guard(mutex_);
    refusing_ = true;
  }
  room_.notify_all();
}

Common::Error BatchQueue::Failure() {
  std::lock_guard guard(mutex_);
  return failure_;
}

bool BatchQueue::TakeAll(Batches& taken) {
  std::lock_guard guard(mutex_);
  if (queued_.empty()) {
    worker_running_ = false;
    return false;
  }
  // Both vectors keep their room, so a steady flow of batches allocates nothing here.
  queued_.swap(taken);
  return true;
}

void BatchQueue::Started() {
  if (waiting_.fetch_sub(1) - 1 != low_water_ || blocked_posters_.load() == 0) return;
  // A poster that counted itself blocked holds the lock until it sleeps: taking it here makes
  // sure the notice finds it asleep.
  { std::lock_guard guard(mutex_); }
  room_.notify_all();
}

void BatchQueue::Fail(const Common::Error& error) {
  Batches dropped;
  {
    std::lock_guard guard(mutex_);
    if (!failure_.HasError()) failure_ = error;
    refusing_ = true;
    worker_running_ = false;
    queued_.swap(dropped);
    waiting_.store(0);
  }
  room_.notify_all();
}

}  // namespace AppBackup::Detail
