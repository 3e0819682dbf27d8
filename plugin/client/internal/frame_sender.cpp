/*
 * Wraps each finished frame in a task and pushes it to a single worker, which passes it to the
 * bridge. The bridge's type, found once in the constructor, picks the kind of task. Every task
 * raises in_flight_ when made and lowers it when destroyed, and HasRoom reads that count.
 */
#include "plugin/client/internal/frame_sender.h"

#include <utility>

#include "plugin/async/task.h"
#include "plugin/client/internal/one_worker_workflow.h"

namespace AppBackup::Detail {
namespace {

using Concurrency::Task;

// A frame task counted in flight from its making to its end, run or dropped.
class FrameTask : public Task {
 public:
  explicit FrameTask(std::atomic<std::uint32_t>& in_flight) : in_flight_(in_flight) {
    in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  // The release pairs with the acquire in HasRoom. A base destructor runs after the derived
  // members are gone, so a frame the task still owned has been freed before its place counts as
  // empty.
  ~FrameTask() override { in_flight_.fetch_sub(1, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t>& in_flight_;
};

class BackupFrameProcessingTask final : public FrameTask {
 public:
  BackupFrameProcessingTask(std::atomic<std::uint32_t>& in_flight, ItemStorageBridge& bridge,
                            std::unique_ptr<WriteOperationsBatch> frame)
      : FrameTask(in_flight), bridge_(bridge), frame_(std::move(frame)) {}
  void Execute() override { bridge_.PostBatch(std::move(frame_)); }

 private:
  ItemStorageBridge& bridge_;
  std::unique_ptr<WriteOperationsBatch> frame_;
};

// Carries only the number, because the frame itself was handed over before the task was made.
class BackupFrameSendingTask final : public FrameTask {
 public:
  BackupFrameSendingTask(std::atomic<std::uint32_t>& in_flight,
                         PrefetchingWriteOperationsBatchSender& sender, std::uint64_t number)
      : FrameTask(in_flight), sender_(sender), number_(number) {}
  void Execute() override { sender_.CompleteBatch(number_); }

 private:
  PrefetchingWriteOperationsBatchSender& sender_;
  const std::uint64_t number_;
};

}  // namespace

// workflow_ is the last member and so is destroyed first: tasks dropped along with it still find
// in_flight_ alive.
FrameSender::FrameSender(ItemStorageBridge& bridge, std::uint32_t queue_limit)
    : bridge_(bridge),
      prefetching_(dynamic_cast<PrefetchingWriteOperationsBatchSender*>(&bridge)),
      queue_limit_(queue_limit),
      workflow_(MakeOneWorkerWorkflow(false, queue_limit)) {}

bool FrameSender::Send(std::unique_ptr<WriteOperationsBatch> frame) {
  std::shared_ptr<Task> task;
  if (prefetching_ != nullptr) {
    // Runs on the caller's thread, ahead of the queue; the number ties this frame to its later
    // CompleteBatch.
    const std::uint64_t number = prefetching_->HandOverBatch(frame);
    task = std::make_shared<BackupFrameSendingTask>(in_flight_, *prefetching_, number);
  } else {
    task = std::make_shared<BackupFrameProcessingTask>(in_flight_, bridge_, std::move(frame));
  }
  return workflow_->PushTask(std::move(task), true);
}

}  // namespace AppBackup::Detail
