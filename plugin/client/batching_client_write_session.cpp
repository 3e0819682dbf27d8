/*
 * Turns write calls into operation tasks and decides, under one mutex, when they may be queued.
 * Item calls check their handle with `closings_` and go to `operations_` in call order; blob calls
 * first pass `admission_`, which may put the caller to sleep, and then run through the blob's own
 * sequence or start barrier. `closings_` holds an item's close back until its children and blobs
 * are done. Posting methods declare their `RunAfterUnlock` before the lock, so it is destroyed
 * after the mutex is released. `Start` must follow construction, once a shared owner exists.
 */
#include "plugin/client/batching_client_write_session.h"

#include <memory>
#include <utility>
#include <vector>

#include "plugin/async/task.h"
#include "plugin/async/task_barrier.h"
#include "plugin/async/task_sequence.h"
#include "plugin/client/internal/batching_session.h"
#include "plugin/client/internal/blob_admission.h"
#include "plugin/client/internal/item_closings.h"
#include "plugin/client/internal/one_worker_workflow.h"
#include "plugin/client/internal/operation_sizes.h"
#include "plugin/client/internal/run_after_unlock.h"
#include "plugin/client/internal/scope_exit.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/protocol/block_pool.h"
#include "plugin/protocol/handle_generator.h"

namespace AppBackup {
namespace Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3B9E1D5A07C4F268;

using Concurrency::DummyTask;
using Concurrency::InlineTaskRunner;
using Concurrency::Task;
using Concurrency::TaskBarrier;
using Concurrency::TaskSequence;

}  // namespace

// The blob budget is the product of both limits: 2 frames of 512 bytes admit 1024 estimated bytes.
// Nothing runs yet, because the workers start in `Start`.
BatchingClientWriteSession::BatchingClientWriteSession(std::shared_ptr<ItemStorageBridge> bridge,
                                                       std::uint32_t queue_limit,
                                                       std::uint64_t size_limit)
    : bridge_(std::move(bridge)),
      handles_(CreateHandleGenerator(0)),
      frame_size_limit_(size_limit),
      canceller_(CreateStandardCanceller()),
      frames_(*bridge_, queue_limit),
      operation_workflow_(MakeOneWorkerWorkflow(true, 0)),
      // A frame is cut by at most one operation, so an operation runs without waiting while the
      // frame queue has a place: the frame worker only ever takes from it.
      operations_(std::make_shared<InlineTaskRunner>(
          *operation_workflow_, [this] { return frames_.HasRoom(); }, kQueuedOperationsLimit)),
      frame_recycler_(WriteOperationsBatchRecycler::Create()),
      current_frame_(frame_recycler_->MakeBatch(WriteOperationsRecords{})),
      admission_(static_cast<std::uint64_t>(queue_limit) * size_limit) {}

// Kept out of the constructor because `weak_from_this` is empty until a shared pointer owns the
// object. Each callback is registered before its workflow starts, so a worker that ends at once
// still finds it. The weak pointer keeps the workers from owning the session.
void BatchingClientWriteSession::Start() {
  const std::weak_ptr<TaskWorkflowTerminationCallback> self = weak_from_this();
  operation_registration_ = operations_->RegisterTerminationCallback(self);
  operation_workflow_->Start();
  frame_registration_ = frames_.workflow().RegisterTerminationCallback(self);
  frames_.workflow().Start();
}

// The barrier gets the operation queue as a weak pointer, so a barrier still waiting does not keep
// the queue alive.
std::shared_ptr<TaskBarrier> BatchingClientWriteSession::MakeBarrier() {
  return std::allocate_shared<TaskBarrier>(PoolAllocator<TaskBarrier>(task_blocks_),
                                           std::weak_ptr<Concurrency::TaskConsumer>(operations_));
}

template <class Operation, class... Fields>
void BatchingClientWriteSession::PostOperation(RunAfterUnlock& run, Fields&&... fields) {
  // Hold moves from the fields only once it has claimed the run.
  if (run.Hold<Operation>(std::forward<Fields>(fields)...)) return;
  // Forwarding the same fields a second time is sound only because a `Hold` that returned false
  // has left them untouched.
  PushOperationTask(run, MakeTask<Operation>(std::forward<Fields>(fields)...));
}

void BatchingClientWriteSession::PushOperationTask(RunAfterUnlock& run,
                                                   std::shared_ptr<Task> task) {
  if (!run.Push(std::move(task))) {
    ThrowRefusal(*operations_, TARVO_ERROR_SITE(kSiteConstant));
  }
}

// Goes straight to the bridge under the mutex instead of through a frame, so the storage is open
// before any operation can name its handle. The root is entered in `closings_` last: if the bridge
// throws, no root stays behind for its close to be awaited.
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
  // `OpenChild` both checks the parent and draws the handle. The caller gets that handle before
  // the operation has reached a frame, and may use it at once because later operations queue
  // behind this one.
  const std::uint64_t handle = closings_.OpenChild(parent, *handles_);
  PostOperation<CreateItemOperation>(run, handle, parent, rank, uid, referenced);
  return handle;
}

template <class... Fields>
void BatchingClientWriteSession::PostItemUpdate(std::uint64_t item, Fields&&... fields) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE(kSiteConstant));
  // The returned reference is dropped: the call is made for its check of the handle, before
  // anything is queued.
  closings_.Find(item);
  // Built where it is held or queued: a record moved whole costs more than its parts.
  PostOperation<UpdateItemOperation>(run, item, std::forward<Fields>(fields)...);
}

// The removed names are the last of the three lists of an update, so the two before them are
// passed empty. The other callers simply leave out the trailing lists they do not fill.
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
  // The first callback issues the close right away; the second only builds the task, for
  // `closings_` to keep while a child or blob still holds the item open.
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
  // The item's close waits on this task, which does no work itself: `CloseBlob` queues it behind
  // the blob's last operation.
  closings_.WaitFor(owner, *workflow.completion_task);
  // A blob that never gets admitted must not hold its item's close back.
  Detail::ScopeExit release([task = workflow.completion_task] { task->NotifyObservers(); });
  workflow.start_barrier = workflow.sequence->RegisterTask(
      MakeTask<CreateBlobOperation>(workflow.id, item, identity), true);
  // Copied out first, because the workflow is moved into `AdmitNew`.
  const std::uint64_t id = workflow.id;
  AdmissionWaiter waiter(*this);
  admission_.AdmitNew(lock, std::move(workflow), 0, true, waiter);
  // From here `CloseBlob` completes the task. Notifying now would let the item close while its
  // blob is still open.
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

// The new size travels in the position field with no data: truncating to 10 queues an append at
// position 10 in mode `kTruncate`.
void BatchingClientWriteSession::TruncateBlob(std::uint64_t blob, std::uint64_t size) {
  AppendToBlob(blob, size, std::make_shared<EmptyBuffer>(), AppendBlobMode::kTruncate);
}

void BatchingClientWriteSession::AppendToBlob(std::uint64_t blob, std::uint64_t position,
                                              std::shared_ptr<Buffer> data, AppendBlobMode mode) {
  RunAfterUnlock run(*this, *operations_);
  Lock lock(mutex_);
  CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "AppendBlob", __LINE__));
  AppendBlobOperation operation{blob, std::move(data), position, mode};
  // Taken before the operation is moved into its task. Ten bytes of data count as 38, since the
  // operation's own 28 are charged too.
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
  // Queued after the close in the same sequence, so the item's close is released only once the
  // blob's close has run.
  workflow.sequence->PushTask(workflow.completion_task);
  // Comes last because `workflow` refers to an entry of `admission_` and is not to be used once
  // the blob has ended.
  admission_.EndOpen(blob);
}

// A blob that arrives with all its data is one task, so it needs neither a sequence nor a separate
// completion task: the owner's close waits on the task itself. It is admitted with its full size
// and, unlike in `CreateBlob`, not as a blob the caller keeps open.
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
  // Without a blob there is nothing to charge to the budget, and queue order alone puts the
  // operation ahead of a later close of the parent.
  if (!item.blob.HasValue()) {
    PostOperation<AddItemOperation>(run, handle, parent, item.rank, item.uid,
                                    std::move(item.properties));
    return;
  }
  BlobRecord& blob = item.blob.Get();
  // One handle serves as the item's and as its blob's, so the blob names the new item as its
  // owner. Properties and data are moved out of the caller's record.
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

// Admitted bytes are given back as operations reach frames, so work held by the runner is handed
// over before this thread sleeps; otherwise it could wait for its own operations.
void BatchingClientWriteSession::AdmissionWaiter::BeforeSleep() {
  session_.operations_->HandOver();
}

// The session may have been cancelled, closed or failed while the caller slept, so the checks made
// on entry are repeated before admission goes on.
void BatchingClientWriteSession::AdmissionWaiter::AfterWake() {
  session_.CheckState(TARVO_ERROR_SITE_AT(kSiteConstant, "GoThroughPendingBarrier", __LINE__));
  session_.ThrowTerminationErrorIfAny();
}

}  // namespace Detail

std::shared_ptr<ClientWriteSession> CreateBatchingClientWriteSession(
    std::shared_ptr<ItemStorageBridge> bridge, std::uint32_t queue_limit,
    std::uint64_t size_limit) {
  // A frame queue of no places would never take a frame.
  const std::uint32_t frames = queue_limit == 0 ? 1 : queue_limit;
  // The raised count also enters the blob budget: a limit of 0 with frames of 100 bytes gives a
  // budget of 100, not 0.
  auto session =
      std::make_shared<Detail::BatchingClientWriteSession>(std::move(bridge), frames, size_limit);
  session->Start();
  return session;
}

}  // namespace AppBackup
