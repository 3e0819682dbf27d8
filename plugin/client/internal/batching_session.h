// `AppBackup::Detail::BatchingClientWriteSession`: the one `ClientWriteSession`
// (`batching_client_write_session.h` says what it promises). Its parts are defined by what they
// do: the calls a caller makes, each turned into an operation (`batching_client_write_session.cpp`,
// through `run_after_unlock.h`); the frame's building, which puts each operation into the current
// frame and cuts it when full (`batch_building.cpp`); the sending of full frames
// (`frame_sender.h`); the session's state and kept errors (`session_state.cpp`); and its end
// (`session_end.cpp`).
//
// Thread-safe: the callers' calls take `mutex_`; operations run one at a time, in queue order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "plugin/async/inline_task_runner.h"
#include "plugin/async/simple_task_workflow.h"
#include "plugin/async/task.h"
#include "plugin/async/task_barrier.h"
#include "plugin/client/client_write_session.h"
#include "plugin/client/internal/blob_admission.h"
#include "plugin/client/internal/frame_sender.h"
#include "plugin/client/internal/item_closings.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/protocol/block_pool.h"
#include "plugin/protocol/handle_generator.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup::Detail {

// Fits every operation task and barrier with its control block (the largest, AddItem's task,
// takes 232 bytes; a barrier 144).
inline constexpr std::size_t kTaskBlockBytes = 256;
// Operations queued while the bridge is behind: beyond these a caller waits, so that a slow
// storage does not hold the whole tree in memory (16 MiB of tasks, besides their records).
inline constexpr std::size_t kQueuedOperationsLimit = 1 << 16;

template <class Operation>
class ItemOperationTask;
class RunAfterUnlock;

// "Canceled." (0x4000f) at `site`.
Common::Error MakeCanceledError(const Common::LineTag& site);

class BatchingClientWriteSession final
    : public ClientWriteSession,
      public Concurrency::TaskWorkflowTerminationCallback,
      public std::enable_shared_from_this<BatchingClientWriteSession> {
 public:
  BatchingClientWriteSession(std::shared_ptr<ItemStorageBridge> bridge, std::uint32_t queue_limit,
                             std::uint64_t size_limit);
  ~BatchingClientWriteSession() override;

  // Registers with both workflows and starts them; the session must already be shared.
  void Start();

  std::uint64_t OpenStorageItem(const std::u16string& storage_name,
                                PropertyMapHolder storage_properties) override;
  std::uint64_t CreateItem(std::uint64_t parent, std::uint32_t rank, const ItemUid& uid,
                           bool referenced) override;
  void RemoveChild(std::uint64_t item, const std::u16string& name) override;
  void CreateReference(std::uint64_t item, const ItemUid& target) override;
  void WriteProperties(std::uint64_t item, std::uint32_t rank,
                       PropertyMapHolder properties) override;
  void CloseItem(std::uint64_t item, bool commit) override;
  std::uint64_t CreateBlob(std::uint64_t item, const BlockInfo& identity) override;
  void AppendBlob(std::uint64_t blob, std::uint64_t offset, std::unique_ptr<Buffer> data,
                  bool sequential) override;
  void TruncateBlob(std::uint64_t blob, std::uint64_t size) override;
  void CloseBlob(std::uint64_t blob, bool commit) override;
  void AddItem(std::uint64_t parent, ItemRecord& item) override;
  void AddBlob(std::uint64_t item, BlobRecord& blob) override;
  void Close() override;
  void Cancel() override;

  void OnTaskWorkflowTerminated(Common::Error error) override;

  // The operation worker's side: each puts its operation into the current frame.
  void ApplyOperation(CreateItemOperation&& operation);
  void ApplyOperation(UpdateItemOperation&& operation);
  void ApplyOperation(CloseItemOperation&& operation);
  void ApplyOperation(AddItemOperation&& operation);
  void ApplyOperation(CreateBlobOperation&& operation);
  void ApplyOperation(AppendBlobOperation&& operation);
  void ApplyOperation(CloseBlobOperation&& operation);
  void ApplyOperation(AddBlobOperation&& operation);

 private:
  using Lock = std::unique_lock<Mutex>;

  // A task of the operation, its fields given in order, in a block of the session's pool.
  template <class Operation, class... Fields>
  std::shared_ptr<ItemOperationTask<Operation>> MakeTask(Fields&&... fields);
  // An operation-worker barrier in a block of the session's pool.
  std::shared_ptr<Concurrency::TaskBarrier> MakeBarrier();

  // Throws 0x15d0015 once ended, 0x4000f once cancelled, or a kept error. Mutex held.
  void CheckState(const Common::LineTag& site);
  void CheckStateLocked(const Common::LineTag& site);
  // The canceller's check, behind a flag: asking it takes its lock, twice an operation.
  void CheckCancelled(const Common::LineTag& site) const {
    if (cancelled_.load(std::memory_order_acquire)) canceller_->CheckCancelled(site);
  }
  void ParkError(const Common::Error& error, bool replace);
  void StoreParkedError(const Common::Error& error);  // mutex held
  // The refusing workflow's termination error (or "Canceled."), kept and thrown.
  [[noreturn]] void ThrowRefusal(Concurrency::TaskWorkflowTermination& workflow,
                                 const Common::LineTag& site);
  void PushOperationTask(RunAfterUnlock& run, std::shared_ptr<Concurrency::Task> task);
  // Applies the operation on this thread after the unlock when nothing runs or waits, otherwise
  // queues its task.
  template <class Operation, class... Fields>
  void PostOperation(RunAfterUnlock& run, Fields&&... fields);

  // The update's fields after the item's handle, in order.
  template <class... Fields>
  void PostItemUpdate(std::uint64_t item, Fields&&... fields);
  void AppendToBlob(std::uint64_t blob, std::uint64_t position, std::shared_ptr<Buffer> data,
                    AppendBlobMode mode);
  // A blob made whole (AddBlob, AddItem): its task runs once the blob is admitted and current.
  void AddWholeBlob(Lock& lock, std::uint64_t id, std::shared_ptr<Concurrency::Task> task,
                    std::uint64_t size, ItemClosings::Item& owner);
  void ThrowTerminationErrorIfAny();
  std::array<Concurrency::TaskWorkflowTermination*, 3> TerminationSources() {
    return {&frames_.workflow(), operations_.get(), operation_workflow_.get()};
  }

  // Checks the session, then appends the operation and its code to the current frame.
  template <class Operation, class Container>
  void Stage(WriteOperationKind kind, Container& container, Operation&& operation);
  // Stage, then count its size and cut the frame when full.
  template <class Operation, class Container>
  void ApplyPlain(WriteOperationKind kind, Container& container, Operation&& operation);
  void CountAndCut(std::uint64_t size, bool test_limits);
  void SendCurrentFrame();
  // The current blob's last operation is being applied: the next blob becomes current.
  void OnBlobFinishing(std::uint64_t blob, bool require_drained);
  void OnBlobDataApplied(std::uint64_t size);
  void OnAppendApplied(std::uint64_t blob, std::uint64_t size);
  void NotifyWaiters() { admission_.NotifyWaiters(); }

  // Stops both workflows (dropping their queued tasks when `drop`) and returns the first error.
  Common::Error FinishWorkflows(bool drop);

  // A caller's wait for the blob budget: what frees it may still be queued behind the caller's own
  // operations, and a session that ended or failed meanwhile ends the wait.
  class AdmissionWaiter final : public BlobAdmission::Waiter {
   public:
    explicit AdmissionWaiter(BatchingClientWriteSession& session) : session_(session) {}
    void BeforeSleep() override;
    void AfterWake() override;

   private:
    BatchingClientWriteSession& session_;
  };

  std::atomic<std::int32_t> valid_{1};
  const std::shared_ptr<ItemStorageBridge> bridge_;
  const std::unique_ptr<HandleGenerator> handles_;
  const std::uint64_t frame_size_limit_;
  const std::shared_ptr<Canceller> canceller_;
  std::atomic<bool> cancelled_{false};  // set once canceller_ has been cancelled
  // Operation tasks and barriers are made on the callers' threads and freed by whichever thread
  // runs them; the pool hands their blocks back. Declared before everything that holds tasks, so
  // it goes after them.
  BlockPool task_blocks_{kTaskBlockBytes};
  FrameSender frames_;
  // Operations run on the callers' threads, one caller at a time and in queue order; the worker
  // takes over only when a caller would wait for room in the frame queue.
  std::unique_ptr<Concurrency::SimpleTaskWorkflow> operation_workflow_;
  std::shared_ptr<Concurrency::InlineTaskRunner> operations_;
  Concurrency::TaskCallbackRegistration<Concurrency::TaskWorkflowTerminationCallback>
      frame_registration_;
  Concurrency::TaskCallbackRegistration<Concurrency::TaskWorkflowTerminationCallback>
      operation_registration_;

  // Spent frames come back here to be emptied on the thread that fills the next one. A frame has
  // room for as many records as the last one held: frames of one session look alike, and a frame
  // grown by doubling copies its records a dozen times.
  const std::shared_ptr<WriteOperationsBatchRecycler> frame_recycler_;
  // Touched only by the run of operations (one at a time), and by Close once it has drained.
  std::unique_ptr<WriteOperationsBatch> current_frame_;

  Mutex mutex_;  // guards everything below
  ItemClosings closings_{[this] { return MakeBarrier(); }, task_blocks_};  // the open items
  BlobAdmission admission_;  // the blobs and their data's budget; its waits let go of mutex_
  Common::Error parked_error_;
  std::atomic<bool> error_parked_{false};  // set once parked_error_ holds an error
};

template <class Operation>
class ItemOperationTask final : public Concurrency::Task {
 public:
  // The session outlives its tasks' runs: it stops its workers before it goes.
  ItemOperationTask(BatchingClientWriteSession& session, Operation operation)
      : session_(session), operation_(std::move(operation)) {}
  // The operation built in place from its leading fields, the rest default.
  template <class... Fields>
  ItemOperationTask(BatchingClientWriteSession& session, Fields&&... fields)
      : session_(session), operation_{std::forward<Fields>(fields)...} {}
  void Execute() override { session_.ApplyOperation(std::move(operation_)); }
  // Until the task is queued, its owner may still fill in the record.
  Operation& operation() { return operation_; }

 private:
  BatchingClientWriteSession& session_;
  Operation operation_;
};

template <class Operation, class... Fields>
std::shared_ptr<ItemOperationTask<Operation>> BatchingClientWriteSession::MakeTask(
    Fields&&... fields) {
  return std::allocate_shared<ItemOperationTask<Operation>>(
      PoolAllocator<ItemOperationTask<Operation>>(task_blocks_), *this,
      std::forward<Fields>(fields)...);
}

}  // namespace AppBackup::Detail
