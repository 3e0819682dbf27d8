// `AppBackup::ItemsBuffer`: closed item headers on their way to the rank databases. Producers hand
// headers in with `Add`; each time the queue reaches the limit, a worker thread (started then, the
// first time) takes the whole queue and writes it in batches of the limit, one transaction each,
// while producers fill the queue again. A producer that fills the queue waits until the worker has
// taken it, so producers run at most one queue ahead; meanwhile it releases the content of the
// headers the worker wrote before (their memory is the producers'). `Flush` stops the worker and
// writes the rest on the caller's thread, in the order `Add` received the headers.
//
// Errors are sticky: the first failure of a batch (worker or flush) rolls the batch back and is
// kept; every later `Add` and `Flush` raises it, so lost headers never end in a successful flush.
// Worker failures pass through `ProcessSqliteRankedStorageError` (a full volume becomes 0x1630004).
//
// Thread-safe for any number of producers; `Flush` runs once no `Add` can come any more.
// Destroying the buffer stops the worker and drops what was not written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hostcommon/error.h"

namespace Common {
class ThreadAccessor;
}
namespace Data {
class Connection;
}

namespace AppBackup {

class ItemHeader;

class ItemsBuffer {
 public:
  // `connection` holds every rank database the headers write into.
  ItemsBuffer(std::shared_ptr<Data::Connection> connection, std::uint32_t limit);
  ~ItemsBuffer();
  ItemsBuffer(const ItemsBuffer&) = delete;
  ItemsBuffer& operator=(const ItemsBuffer&) = delete;

  void Add(std::shared_ptr<ItemHeader> header);
  void Flush();

  // Runs on the worker after it has taken a queue, before it writes; set before the first `Add`.
  void TEST_SetWorkerHook(std::function<void()> hook) { worker_hook_ = std::move(hook); }

 private:
  using Headers = std::vector<std::shared_ptr<ItemHeader>>;

  static std::int32_t WriterLoop(void* buffer);
  void RunWorker();
  // Under the lock: the whole queue, with room for the next one reserved.
  Headers TakeQueue();
  // Both return or append the headers written, whose content is still to be released.
  Headers AppendToBatch(Headers headers);
  void WriteBatch(Headers& written);
  static void Release(Headers headers);
  void StopWriter();
  void StoreError(const Common::Error& error);
  void ThrowStoredError();

  const std::shared_ptr<Data::Connection> connection_;
  const std::uint32_t limit_;
  std::function<void()> worker_hook_;

  std::mutex lock_;                  // guards the members up to the batch
  std::condition_variable changed_;  // work to take, a take done, or the worker told to stop
  Headers queue_;
  bool work_ = false;           // the queue is full and waits for the worker
  bool running_ = false;        // the worker loops while set
  std::uint64_t takes_ = 0;     // queues taken so far; a waiting producer watches it
  Common::Error stored_error_;  // sticky
  Headers retired_;             // written by the worker, released by a waiting producer
  std::unique_ptr<Common::ThreadAccessor> worker_;

  Headers batch_;  // only the thread that writes touches it
};

}  // namespace AppBackup
