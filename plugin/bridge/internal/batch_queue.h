// The batches posted to a write session and not yet started, between the posting threads and the
// session's one worker. Bounded: a poster waits while `capacity` batches wait. Batches leave in
// posting order.
//
// Wake-ups are what a queue in front of one busy worker costs, so there are few: the worker is
// started only when work reaches a queue it has left idle, it takes every waiting batch in one lock
// trip, and a waiting poster is woken only once the worker has started half of the waiting
// batches, not on every start.
//
// Thread-safety: `Post` and `Close` from any thread; `TakeAll`, `Started` and `Fail` from the
// worker only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/protocol/write_operations_batch.h"

namespace AppBackup::Detail {

class BatchQueue {
 public:
  using Batches = std::vector<std::unique_ptr<WriteOperationsBatch>>;

  enum class Posted {
    kQueued,
    kStartWorker,  // queued while the worker was idle: the poster starts it
    kRefused,      // closed or failed; the batch stays with the poster
  };

  // `capacity` at least 1.
  explicit BatchQueue(std::uint64_t capacity);

  // Queues `batch` (taking it), waiting for room first.
  Posted Post(std::unique_ptr<WriteOperationsBatch>& batch);
  // Refuses every later post, a waiting one included; batches already queued still run.
  void Close();
  // The error the worker failed with; empty unless it failed.
  Common::Error Failure();

  // Moves every queued batch into `taken` (empty on entry), in posting order. False, with the
  // worker counted idle, when none is queued.
  bool TakeAll(Batches& taken);
  // A taken batch starts: its place is free.
  void Started();
  // The worker stops with `error` (the first one is kept): every later post is refused, and the
  // queued batches are dropped, as the caller drops those it took.
  void Fail(const Common::Error& error);

 private:
  const std::uint64_t capacity_;
  const std::uint64_t low_water_;  // below capacity_: waiting posters are woken here

  std::mutex mutex_;
  std::condition_variable room_;
  Batches queued_;               // guarded by mutex_
  bool worker_running_ = false;  // guarded by mutex_
  bool refusing_ = false;        // guarded by mutex_
  Common::Error failure_;        // guarded by mutex_
  // Queued and taken but not started. Changed under mutex_ except by `Started`, which pairs its
  // decrement with a read of `blocked_posters_` as a poster pairs the reverse, so that of a poster
  // going to sleep and the worker passing the low-water mark one always sees the other.
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint32_t> blocked_posters_{0};
};

}  // namespace AppBackup::Detail
