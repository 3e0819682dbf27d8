#include "plugin/client/batching_client_write_session.h"

#include <array>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "plugin/async/inline_task_runner.h"
#include "plugin/async/simple_task_workflow.h"
#include "plugin/async/task.h"
#include "plugin/async/task_barrier.h"
#include "plugin/async/task_sequence.h"
#include "plugin/client/internal/blob_admission.h"
#include "plugin/client/internal/item_closings.h"
#include "plugin/client/internal/operation_sizes.h"
#include "plugin/client/internal/scope_exit.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/archive_thread_environment.h"
#include "plugin/protocol/block_pool.h"
#include "plugin/protocol/handle_generator.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3B9E1D5A07C4F268;
// Fits every operation task and barrier with its control block (the largest, AddItem's task,
// takes 232 bytes; a barrier 144).
constexpr std::size_t kTaskBlockBytes = 256;
// Operations queued while the bridge is behind: beyond these a caller waits, so that a slow
// storage does not hold the whole tree in memory (16 MiB of tasks, besides their records).
constexpr std::size_t kQueuedOperationsLimit = 1 << 16;

using Concurrency::DummyTask;
using Concurrency::InlineTaskRunner;
using Concurrency::SimpleTaskWorkflow;
using Concurrency::Task;
using Concurrency::TaskBarrier;
using Concurrency::TaskCallbackRegistration;
using Concurrency::TaskSequence;
using Concurrency::TaskWorkflowTermination;
using Concurrency::TaskWorkflowTerminationCallback;
using Detail::BlobAdmission;
using Detail::BlobWorkflow;
using Detail::EstimateSize;
using Detail::ItemClosings;

Common::Error MakeCanceledError(const Common::LineTag& site) {
  return InitErrorWithMessage(site, kCanceledErrorCode, GetMessageText(kMsgCanceled));
}

std::unique_ptr<SimpleTaskWorkflow> MakeOneWorkerWorkflow(bool unbounded, std::uint32_t capacity) {
  Concurrency::TaskWorkflowSettings settings;
  settings.WorkersCount = 1;
  settings.unbounded = unbounded;
  settings.capacity = capacity;
  return std::make_unique<SimpleTaskWorkflow>(AttachArchiveThreadEnvironment(settings));
}

template <class Operation>
class ItemOperationTask;
class RunAfterUnlock;

class BatchingClientWriteSession final
    : public ClientWriteSession,
      public TaskWorkflowTerminationCallback,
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
  std::shared_ptr<TaskBarrier> MakeBarrier();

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
  [[noreturn]] void ThrowRefusal(TaskWorkflowTermination& workflow, const Common::LineTag& site);
  void PushOperationTask(RunAfterUnlock& run, std::shared_ptr<Task> task);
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
  void AddWholeBlob(Lock& lock, std::uint64_t id, std::shared_ptr<Task> task, std::uint64_t size,
                    ItemClosings::Item& owner);
  void ThrowTerminationErrorIfAny();
  std::array<TaskWorkflowTermination*, 3> TerminationSources() {
    return {frame_workflow_.get(), operations_.get(), operation_workflow_.get()};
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
    void BeforeSleep() override { session_.operations_->HandOver(); }
    void AfterWake() override {
      session_.CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "GoThroughPendingBarrier", __LINE__));
      session_.ThrowTerminationErrorIfAny();
    }

   private:
    BatchingClientWriteSession& session_;
  };

  std::atomic<std::int32_t> valid_{1};
  const std::shared_ptr<ItemStorageBridge> bridge_;
  PrefetchingWriteOperationsBatchSender* const sender_;
  const std::unique_ptr<HandleGenerator> handles_;
  const std::uint64_t frame_size_limit_;
  const std::shared_ptr<Canceller> canceller_;
  std::atomic<bool> cancelled_{false};  // set once canceller_ has been cancelled
  // Operation tasks and barriers are made on the callers' threads and freed by whichever thread
  // runs them; the pool hands their blocks back. Declared before everything that holds tasks, so
  // it goes after them.
  BlockPool task_blocks_{kTaskBlockBytes};
  // Frames queued or being posted; their tasks count themselves out when they go.
  std::atomic<std::uint32_t> frames_in_flight_{0};
  const std::uint32_t frame_queue_limit_;
  std::unique_ptr<SimpleTaskWorkflow> frame_workflow_;
  // Operations run on the callers' threads, one caller at a time and in queue order; the worker
  // takes over only when a caller would wait for room in the frame queue.
  std::unique_ptr<SimpleTaskWorkflow> operation_workflow_;
  std::shared_ptr<InlineTaskRunner> operations_;
  TaskCallbackRegistration<TaskWorkflowTerminationCallback> frame_registration_;
  TaskCallbackRegistration<TaskWorkflowTerminationCallback> operation_registration_;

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
class ItemOperationTask final : public Task {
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

// A frame task counted in flight from its making to its end, run or dropped.
class FrameTask : public Task {
 public:
  explicit FrameTask(std::atomic<std::uint32_t>& in_flight) : in_flight_(in_flight) {
    in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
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

// Runs what the caller queued, or applies the operation it held, once its lock has been let go,
// or, while the worker runs behind a full frame queue, waits for room among the queued operations:
// declared before the lock.
class RunAfterUnlock {
 public:
  RunAfterUnlock(BatchingClientWriteSession& session, InlineTaskRunner& runner)
      : session_(session), runner_(runner) {}
  ~RunAfterUnlock() {
    if (idle_claimed_) {
      runner_.RunClaimed([this] {
        // Empty when holding threw: the caller has the error, the run just ends.
        if (held_.valueless_by_exception()) return;
        std::visit(
            [this](auto& operation) {
              if constexpr (!std::is_same_v<std::decay_t<decltype(operation)>, std::monostate>) {
                session_.ApplyOperation(std::move(operation));
              }
            },
            held_);
      });
    } else {
      runner_.RunPending(std::move(claimed_));
    }
    runner_.WaitForRoom();
  }
  RunAfterUnlock(const RunAfterUnlock&) = delete;
  RunAfterUnlock& operator=(const RunAfterUnlock&) = delete;

  // Queues the task, or claims the run with it when nothing runs: the destructor runs it either
  // way, sparing the claim a second trip to the runner's lock. False once the runner has ended.
  bool Push(std::shared_ptr<Task> task) { return runner_.PushAndClaim(std::move(task), claimed_); }

  // When nothing runs or waits, holds the operation, which the destructor applies on this thread
  // without a task. False when the operation must queue as a task.
  template <class Operation, class... Fields>
  bool Hold(Fields&&... fields) {
    if (!runner_.ClaimIdle()) return false;
    idle_claimed_ = true;
    // Braces, not emplace's parentheses: clang 14 cannot build an aggregate from parentheses.
    held_.emplace<Operation>(Operation{std::forward<Fields>(fields)...});
    return true;
  }

 private:
  BatchingClientWriteSession& session_;
  InlineTaskRunner& runner_;
  std::shared_ptr<Task> claimed_;
  bool idle_claimed_ = false;
  std::variant<std::monostate, CreateItemOperation, UpdateItemOperation, CloseItemOperation,
               AddItemOperation>
      held_;
};

BatchingClientWriteSession::BatchingClientWriteSession(std::shared_ptr<ItemStorageBridge> bridge,
                                                       std::uint32_t queue_limit,
                                                       std::uint64_t size_limit)
    : bridge_(std::move(bridge)),
      sender_(dynamic_cast<PrefetchingWriteOperationsBatchSender*>(bridge_.get())),
      handles_(CreateHandleGenerator(0)),
      frame_size_limit_(size_limit),
      canceller_(CreateStandardCanceller()),
      frame_queue_limit_(queue_limit),
      frame_workflow_(MakeOneWorkerWorkflow(false, queue_limit)),
      operation_workflow_(MakeOneWorkerWorkflow(true, 0)),
      // A frame is cut by at most one operation, so an operation runs without waiting while the
      // frame queue has a place: the frame worker only ever takes from it.
      operations_(std::make_shared<InlineTaskRunner>(
          *operation_workflow_,
          [this] { return frames_in_flight_.load(std::memory_order_acquire) < frame_queue_limit_; },
          kQueuedOperationsLimit)),
      frame_recycler_(WriteOperationsBatchRecycler::Create()),
      current_frame_(frame_recycler_->MakeBatch(WriteOperationsRecords{})),
      admission_(static_cast<std::uint64_t>(queue_limit) * size_limit) {}

BatchingClientWriteSession::~BatchingClientWriteSession() {
  std::int32_t expected = 1;
  if (valid_.compare_exchange_strong(expected, 0)) TraceErrorAsDebug(FinishWorkflows(true));
}

void BatchingClientWriteSession::Start() {
  const std::weak_ptr<TaskWorkflowTerminationCallback> self = weak_from_this();
  operation_registration_ = operations_->RegisterTerminationCallback(self);
  operation_workflow_->Start();
  frame_registration_ = frame_workflow_->RegisterTerminationCallback(self);
  frame_workflow_->Start();
}

template <class Operation, class... Fields>
std::shared_ptr<ItemOperationTask<Operation>> BatchingClientWriteSession::MakeTask(
    Fields&&... fields) {
  return std::allocate_shared<ItemOperationTask<Operation>>(
      PoolAllocator<ItemOperationTask<Operation>>(task_blocks_), *this,
      std::forward<Fields>(fields)...);
}

std::shared_ptr<TaskBarrier> BatchingClientWriteSession::MakeBarrier() {
  return std::allocate_shared<TaskBarrier>(PoolAllocator<TaskBarrier>(task_blocks_),
                                           std::weak_ptr<Concurrency::TaskConsumer>(operations_));
}

void BatchingClientWriteSession::CheckState(const Common::LineTag& site) {
  CheckNotNull(static_cast<std::uint32_t>(valid_.load()), site);
  // Before the kept error: a cancelled session reports the cancellation, not the failures of the
  // work it cut short.
  CheckCancelled(site);
  if (parked_error_.HasError()) throw parked_error_;
}

void BatchingClientWriteSession::CheckStateLocked(const Common::LineTag& site) {
  // The worker checks before every operation; it takes the mutex only when there is an error to
  // read, so it does not queue behind callers that hold the mutex while they push.
  CheckNotNull(static_cast<std::uint32_t>(valid_.load()), site);
  CheckCancelled(site);
  if (!error_parked_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(mutex_);
  CheckState(site);
}

void BatchingClientWriteSession::ParkError(const Common::Error& error, bool replace) {
  std::lock_guard guard(mutex_);
  if (replace || !parked_error_.HasError()) StoreParkedError(error);
}

void BatchingClientWriteSession::StoreParkedError(const Common::Error& error) {
  parked_error_ = error;
  if (error.HasError()) error_parked_.store(true, std::memory_order_release);
}

void BatchingClientWriteSession::ThrowRefusal(TaskWorkflowTermination& workflow,
                                              const Common::LineTag& site) {
  canceller_->CheckCancelled(site);
  Common::Error error = workflow.GetTerminationError();
  if (!error.HasError()) error = MakeCanceledError(site);
  ParkError(error, true);
  throw error;
}

template <class Operation, class... Fields>
void BatchingClientWriteSession::PostOperation(RunAfterUnlock& run, Fields&&... fields) {
  // Hold moves from the fields only once it has claimed the run.
  if (run.Hold<Operation>(std::forward<Fields>(fields)...)) return;
  PushOperationTask(run, MakeTask<Operation>(std::forward<Fields>(fields)...));
}

void BatchingClientWriteSession::PushOperationTask(RunAfterUnlock& run,
                                                   std::shared_ptr<Task> task) {
  if (!run.Push(std::move(task))) {
    ThrowRefusal(*operations_, TARVO_ERROR_SITE(kSiteConstant));
  }
}

std::uint64_t BatchingClientWriteSession::OpenStorageItem(const std::u16string& storage_name,
                                                          PropertyMapHolder storage_properties) {
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  const std::uint64_t handle = handles_->Generate();
  bridge_->OpenStorageItem(storage_name, handle, std::move(storage_properties));
  closings_.OpenRoot(handle);
  return handle;
}

std::uint64_t BatchingClientWriteSession::CreateItem(std::uint64_t parent, std::uint32_t rank,
                                                     const ItemUid& uid, bool referenced) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  const std::uint64_t handle = closings_.OpenChild(parent, *handles_);
  PostOperation<CreateItemOperation>(run, handle, parent, rank, uid, referenced);
  return handle;
}

template <class... Fields>
void BatchingClientWriteSession::PostItemUpdate(std::uint64_t item, Fields&&... fields) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  closings_.Find(item);
  // Built where it is held or queued: a record moved whole costs more than its parts.
  PostOperation<UpdateItemOperation>(run, item, std::forward<Fields>(fields)...);
}

void BatchingClientWriteSession::RemoveChild(std::uint64_t item, const std::u16string& name) {
  PostItemUpdate(item, RankedProperties{}, std::vector<ItemUid>{},
                 std::vector<std::u16string>{name});
}

void BatchingClientWriteSession::CreateReference(std::uint64_t item, const ItemUid& target) {
  PostItemUpdate(item, RankedProperties{}, std::vector<ItemUid>{target});
}

void BatchingClientWriteSession::WriteProperties(std::uint64_t item, std::uint32_t rank,
                                                 PropertyMapHolder properties) {
  RankedProperties ranked;
  ranked.emplace_back(rank, std::move(properties));
  PostItemUpdate(item, std::move(ranked));
}

void BatchingClientWriteSession::CloseItem(std::uint64_t item, bool commit) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  closings_.Close(
      item,
      [&] {
        // As a barrier does with a task its queue refuses, a refused close is dropped.
        if (!run.Hold<CloseItemOperation>(item, commit)) {
          run.Push(MakeTask<CloseItemOperation>(item, commit));
        }
      },
      [&] { return MakeTask<CloseItemOperation>(item, commit); });
}

std::uint64_t BatchingClientWriteSession::CreateBlob(std::uint64_t item,
                                                     const BlockInfo& identity) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  ItemClosings::Item& owner = closings_.Find(item);
  BlobWorkflow workflow;
  workflow.id = handles_->Generate();
  workflow.sequence = std::make_shared<TaskSequence>(operations_, 1);
  workflow.completion_task =
      std::allocate_shared<DummyTask>(PoolAllocator<DummyTask>(task_blocks_));
  closings_.WaitFor(owner, *workflow.completion_task);
  // A blob that never gets admitted must not hold its item's close back.
  Detail::ScopeExit release([task = workflow.completion_task] { task->NotifyObservers(); });
  workflow.start_barrier = workflow.sequence->RegisterTask(
      MakeTask<CreateBlobOperation>(workflow.id, item, identity), true);
  const std::uint64_t id = workflow.id;
  AdmissionWaiter waiter(*this);
  admission_.AdmitNew(lock, std::move(workflow), 0, true, waiter);
  release.Dismiss();
  return id;
}

void BatchingClientWriteSession::AppendBlob(std::uint64_t blob, std::uint64_t offset,
                                            std::unique_ptr<Buffer> data, bool sequential) {
  std::shared_ptr<Buffer> shared = std::move(data);
  if (shared == nullptr) shared = std::make_shared<EmptyBuffer>();
  AppendToBlob(blob, offset, std::move(shared),
               sequential ? AppendBlobMode::kSequential : AppendBlobMode::kPositional);
}

void BatchingClientWriteSession::TruncateBlob(std::uint64_t blob, std::uint64_t size) {
  AppendToBlob(blob, size, std::make_shared<EmptyBuffer>(), AppendBlobMode::kTruncate);
}

void BatchingClientWriteSession::AppendToBlob(std::uint64_t blob, std::uint64_t position,
                                              std::shared_ptr<Buffer> data, AppendBlobMode mode) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "AppendBlob", __LINE__));
  AppendBlobOperation operation{blob, std::move(data), position, mode};
  const std::uint64_t size = EstimateSize(operation);
  AdmissionWaiter waiter(*this);
  BlobWorkflow& workflow = admission_.AdmitAppend(lock, blob, size, waiter);
  workflow.sequence->PushTask(MakeTask<AppendBlobOperation>(std::move(operation)));
}

void BatchingClientWriteSession::CloseBlob(std::uint64_t blob, bool commit) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  BlobWorkflow& workflow = admission_.FindOpen(blob);
  workflow.sequence->PushTask(MakeTask<CloseBlobOperation>(blob, commit));
  workflow.sequence->PushTask(workflow.completion_task);
  admission_.EndOpen(blob);
}

void BatchingClientWriteSession::AddWholeBlob(Lock& lock, std::uint64_t id,
                                              std::shared_ptr<Task> task, std::uint64_t size,
                                              ItemClosings::Item& owner) {
  closings_.WaitFor(owner, *task);
  BlobWorkflow workflow;
  workflow.id = id;
  workflow.start_barrier = MakeBarrier();
  // Dropping the barrier unscheduled (a wait that failed) completes the task unrun.
  workflow.start_barrier->SetTarget(std::move(task), true);
  AdmissionWaiter waiter(*this);
  admission_.AdmitNew(lock, std::move(workflow), size, false, waiter);
}

void BatchingClientWriteSession::AddItem(std::uint64_t parent, ItemRecord& item) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  ItemClosings::Item& owner = closings_.Find(parent);
  const std::uint64_t handle = handles_->Generate();
  if (!item.blob.HasValue()) {
    PostOperation<AddItemOperation>(run, handle, parent, item.rank, item.uid,
                                    std::move(item.properties));
    return;
  }
  BlobRecord& blob = item.blob.Get();
  AddItemOperation operation{handle,
                             parent,
                             item.rank,
                             item.uid,
                             std::move(item.properties),
                             AddBlobOperation{handle, handle, blob.identity, std::move(blob.data)}};
  const std::uint64_t size = EstimateSize(operation);
  AddWholeBlob(lock, handle, MakeTask<AddItemOperation>(std::move(operation)), size, owner);
}

void BatchingClientWriteSession::AddBlob(std::uint64_t item, BlobRecord& blob) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  ItemClosings::Item& owner = closings_.Find(item);
  const std::uint64_t id = handles_->Generate();
  AddBlobOperation operation{id, item, blob.identity, std::move(blob.data)};
  const std::uint64_t size = EstimateSize(operation);
  AddWholeBlob(lock, id, MakeTask<AddBlobOperation>(std::move(operation)), size, owner);
}

void BatchingClientWriteSession::ThrowTerminationErrorIfAny() {
  for (TaskWorkflowTermination* workflow : TerminationSources()) {
    const Common::Error error = workflow->GetTerminationError();
    if (!error.HasError()) continue;
    ParkError(error, true);
    throw error;
  }
}

template <class Operation, class Container>
void BatchingClientWriteSession::Stage(WriteOperationKind kind, Container& container,
                                       Operation&& operation) {
  CheckStateLocked(TARVO_ERROR_SITE_AT(kSiteConstant, "DoApplyOperation", __LINE__));
  current_frame_->kinds.push_back(static_cast<std::uint8_t>(kind));
  container.push_back(std::forward<Operation>(operation));
}

template <class Operation, class Container>
void BatchingClientWriteSession::ApplyPlain(WriteOperationKind kind, Container& container,
                                            Operation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  Stage(kind, container, std::forward<Operation>(operation));
  CountAndCut(size, true);
}

void BatchingClientWriteSession::CountAndCut(std::uint64_t size, bool test_limits) {
  current_frame_->data_size += size;
  if (!test_limits) return;
  if (current_frame_->data_size >= frame_size_limit_ ||
      current_frame_->kinds.size() >= kFrameOperationLimit) {
    SendCurrentFrame();
  }
}

void BatchingClientWriteSession::SendCurrentFrame() {
  if (current_frame_->kinds.empty()) return;
  std::unique_ptr<WriteOperationsBatch> frame =
      std::exchange(current_frame_, frame_recycler_->MakeBatch(*current_frame_));
  std::shared_ptr<Task> task;
  if (sender_ != nullptr) {
    const std::uint64_t number = sender_->HandOverBatch(frame);
    task = std::make_shared<BackupFrameSendingTask>(frames_in_flight_, *sender_, number);
  } else {
    task =
        std::make_shared<BackupFrameProcessingTask>(frames_in_flight_, *bridge_, std::move(frame));
  }
  // Waits while the frame queue is full.
  if (!frame_workflow_->PushTask(std::move(task), true)) {
    ThrowRefusal(*frame_workflow_, TARVO_ERROR_SITE(kSiteConstant));
  }
}

void BatchingClientWriteSession::OnBlobFinishing(std::uint64_t blob, bool require_drained) {
  std::lock_guard guard(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "OnOperationApplying", __LINE__));
  admission_.Finishing(blob, require_drained);
}

void BatchingClientWriteSession::OnBlobDataApplied(std::uint64_t size) {
  std::lock_guard guard(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "OnOperationApplied", __LINE__));
  admission_.DataApplied(size);
}

void BatchingClientWriteSession::OnAppendApplied(std::uint64_t blob, std::uint64_t size) {
  std::lock_guard guard(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "OnOperationApplied", __LINE__));
  admission_.AppendApplied(blob, size);
}

void BatchingClientWriteSession::ApplyOperation(CreateItemOperation&& operation) {
  ApplyPlain(WriteOperationKind::kCreateItem, current_frame_->create_items, std::move(operation));
}

void BatchingClientWriteSession::ApplyOperation(UpdateItemOperation&& operation) {
  ApplyPlain(WriteOperationKind::kUpdateItem, current_frame_->update_items, std::move(operation));
}

void BatchingClientWriteSession::ApplyOperation(CloseItemOperation&& operation) {
  const bool commit = operation.commit;
  Stage(WriteOperationKind::kCloseItem, current_frame_->close_items, std::move(operation));
  // An uncommitted close never cuts a frame by itself.
  CountAndCut(Detail::kCloseOperationSize, commit);
}

void BatchingClientWriteSession::ApplyOperation(AddItemOperation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  const bool has_blob = operation.blob.HasValue();
  const std::uint64_t handle = operation.item_handle;
  Stage(WriteOperationKind::kAddItem, current_frame_->add_items, std::move(operation));
  if (has_blob) OnBlobFinishing(handle, false);
  CountAndCut(size, true);
  if (has_blob) OnBlobDataApplied(size);
}

void BatchingClientWriteSession::ApplyOperation(CreateBlobOperation&& operation) {
  ApplyPlain(WriteOperationKind::kCreateBlob, current_frame_->create_blobs, std::move(operation));
}

void BatchingClientWriteSession::ApplyOperation(AppendBlobOperation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  const std::uint64_t blob = operation.blob_handle;
  Stage(WriteOperationKind::kAppendBlob, current_frame_->append_blobs, std::move(operation));
  CountAndCut(size, true);
  OnAppendApplied(blob, size);
}

void BatchingClientWriteSession::ApplyOperation(CloseBlobOperation&& operation) {
  const bool commit = operation.commit;
  const std::uint64_t blob = operation.blob_handle;
  Stage(WriteOperationKind::kCloseBlob, current_frame_->close_blobs, std::move(operation));
  OnBlobFinishing(blob, true);
  CountAndCut(Detail::kCloseOperationSize, commit);
}

void BatchingClientWriteSession::ApplyOperation(AddBlobOperation&& operation) {
  const std::uint64_t size = EstimateSize(operation);
  const std::uint64_t blob = operation.blob_handle;
  Stage(WriteOperationKind::kAddBlob, current_frame_->add_blobs, std::move(operation));
  OnBlobFinishing(blob, false);
  CountAndCut(size, true);
  OnBlobDataApplied(size);
}

void BatchingClientWriteSession::OnTaskWorkflowTerminated(Common::Error error) {
  std::lock_guard guard(mutex_);
  if (!parked_error_.HasError() && error.HasError()) StoreParkedError(error);
  NotifyWaiters();
}

void BatchingClientWriteSession::Cancel() {
  canceller_->Cancel();
  cancelled_.store(true, std::memory_order_release);
  const Common::Error error = MakeCanceledError(TARVO_ERROR_SITE(kSiteConstant));
  // The frame queue first: the operation worker may be waiting for room in it; the runner before
  // the worker, so a run dropped from the worker's queue finds nothing left to run.
  frame_workflow_->Terminate(error);
  operations_->Terminate(error);
  operation_workflow_->Terminate(error);
}

void BatchingClientWriteSession::Close() {
  {
    Lock lock(mutex_);
    CheckState(TARVO_ERROR_SITE(kSiteConstant));
    // Checked before draining: an item or blob left open would hold the drain back for ever.
    if (!closings_.Empty()) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "ItemClosings.empty()");
    }
    if (admission_.AnyOpen()) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "CurrentBlob.IsNull()");
    }
  }
  operations_->Drain();
  if (const Common::Error error = operations_->GetTerminationError(); error.HasError()) {
    ParkError(error, false);
    throw error;
  }
  {
    Lock lock(mutex_);
    TARVO_CHECK(kSiteConstant, admission_.Idle());
    TARVO_CHECK(kSiteConstant, closings_.Empty());
  }
  SendCurrentFrame();
  std::int32_t expected = 1;
  if (!valid_.compare_exchange_strong(expected, 0)) return;
  if (const Common::Error error = FinishWorkflows(false); error.HasError()) throw error;
}

Common::Error BatchingClientWriteSession::FinishWorkflows(bool drop) {
  {
    std::lock_guard guard(mutex_);
    NotifyWaiters();
  }
  if (drop) {
    const Common::Error canceled = MakeCanceledError(TARVO_ERROR_SITE(kSiteConstant));
    frame_workflow_->Terminate(canceled);
    operations_->Terminate(canceled);
    operation_workflow_->Terminate(canceled);
  }
  operations_->Drain();
  operation_workflow_->Stop();
  operation_registration_ = {};
  frame_workflow_->Stop();
  frame_registration_ = {};
  for (TaskWorkflowTermination* workflow : TerminationSources()) {
    if (Common::Error error = workflow->GetTerminationError(); error.HasError()) return error;
  }
  std::lock_guard guard(mutex_);
  return parked_error_;
}

}  // namespace

std::shared_ptr<ClientWriteSession> CreateBatchingClientWriteSession(
    std::shared_ptr<ItemStorageBridge> bridge, std::uint32_t queue_limit,
    std::uint64_t size_limit) {
  // A frame queue of no places would never take a frame.
  const std::uint32_t frames = queue_limit == 0 ? 1 : queue_limit;
  auto session =
      std::make_shared<BatchingClientWriteSession>(std::move(bridge), frames, size_limit);
  session->Start();
  return session;
}

}  // namespace AppBackup
