// `AppBackup::Detail::FrameSender`: the sending side of the batching write session. Full frames go,
// in the order given, through one worker to the bridge: `ItemStorageBridge::PostBatch`, or, for a
// bridge that is also a `PrefetchingWriteOperationsBatchSender`, `HandOverBatch` at once and
// `CompleteBatch` on the worker. At most the queue limit of frames wait for the bridge; a frame
// counts from its handing over until its task has run or been dropped.
//
// `Send` is called by one thread at a time (the run of operations); `HasRoom` from any thread. The
// worker's errors are its workflow's termination error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/async/simple_task_workflow.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup::Detail {

class FrameSender {
 public:
  // `queue_limit` above 0.
  FrameSender(ItemStorageBridge& bridge, std::uint32_t queue_limit);

  // Queues the frame, waiting while the queue is full; false when the worker refused it (ended).
  bool Send(std::unique_ptr<WriteOperationsBatch> frame);
  // A place in the queue: an operation that cuts a frame then runs without waiting.
  bool HasRoom() const { return in_flight_.load(std::memory_order_acquire) < queue_limit_; }

  Concurrency::SimpleTaskWorkflow& workflow() { return *workflow_; }

 private:
  ItemStorageBridge& bridge_;
  PrefetchingWriteOperationsBatchSender* const prefetching_;
  const std::uint32_t queue_limit_;
  // Frames queued or being posted; their tasks count themselves out when they go.
  std::atomic<std::uint32_t> in_flight_{0};
  const std::unique_ptr<Concurrency::SimpleTaskWorkflow> workflow_;
};

}  // namespace AppBackup::Detail
