#include "plugin/bridge/write_session_over_item_writers.h"

#include <algorithm>
#include <utility>

#include "plugin/async/simple_task_workflow.h"
#include "plugin/async/task.h"
#include "plugin/bridge/internal/batch_executor.h"
#include "plugin/bridge/internal/batch_queue.h"
#include "plugin/bridge/internal/write_session_state.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/items/archive_thread_environment.h"
#include "plugin/items/item_properties.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x9D47B2E6C150A83F;

using Concurrency::SimpleTaskWorkflow;
using Detail::BatchQueue;
using Detail::WriteSessionState;

std::uint64_t BatchQueueCapacity(const ArchiveSessionOptions& options) {
  const std::uint64_t limit =
      GetBackupBatchQueueLimit(options.Options != nullptr ? *options.Options : PropertyMap{});
  // A queue of no places would keep every poster waiting.
  return std::max<std::uint64_t>(limit, 1);
}

// The batches wait in the session's own queue; the workflow holds at most the one task that runs
// them and the next, queued while the first still finishes.
std::unique_ptr<SimpleTaskWorkflow> MakeBatchWorkflow() {
  Concurrency::TaskWorkflowSettings settings;
  settings.WorkersCount = 1u;
  settings.HireOnDemand = false;
  settings.unbounded = false;
  settings.capacity = 2;
  return std::make_unique<SimpleTaskWorkflow>(AttachArchiveThreadEnvironment(settings));
}

std::shared_ptr<ItemDataCopier> MakeCopier(const std::shared_ptr<LinkResolver>& resolver,
                                           const ArchiveSessionOptions& options) {
  if (options.DataCopyDisabled || !options.DataCopyRequested) return nullptr;
  return CreateBlobAdaptingItemCopier(resolver, options);
}

// What the session's worker works through: the batch queue and the batches it last took, kept
// between runs so that their vector keeps its room.
struct BatchFlow {
  explicit BatchFlow(std::uint64_t capacity) : queue(capacity) {}

  BatchQueue queue;
  BatchQueue::Batches taken;  // the worker's only
};

// Runs the queued batches on the session's worker until none is left; started when batches
// reach an idle queue.
class QueuedBatchesTask final : public Concurrency::Task {
 public:
  QueuedBatchesTask(WriteSessionState& session, BatchFlow& flow) : session_(session), flow_(flow) {}

  void Execute() override {
    try {
      while (flow_.queue.TakeAll(flow_.taken)) {
        for (auto& batch : flow_.taken) {
          flow_.queue.Started();
          Detail::ExecuteBatch(session_, std::move(batch));
        }
        flow_.taken.clear();
      }
    } catch (const Common::Error& error) {
      failure_ = error;
      throw;
    }
  }
  // The worker hands over its own wrapper of the failure; the session reports the batch's error.
  // Nothing after the failed batch runs.
  void HandleError(const Common::Error& error) override {
    const Common::Error failure = failure_.HasError() ? failure_ : error;
    flow_.queue.Fail(failure);
    flow_.taken.clear();
    throw failure;
  }

 private:
  // Both outlive the workflow that runs the task.
  WriteSessionState& session_;
  BatchFlow& flow_;
  Common::Error failure_;
};

class WriteSessionOverItemWriters final : public WriteSession {
 public:
  WriteSessionOverItemWriters(std::shared_ptr<StorageWriterFactory> factory,
                              std::shared_ptr<Canceller> canceller,
                              std::shared_ptr<LinkResolver> resolver,
                              const ArchiveSessionOptions& options)
      : factory_(std::move(factory)),
        state_(std::move(canceller), resolver, MakeCopier(resolver, options)),
        flow_(BatchQueueCapacity(options)),
        workflow_(MakeBatchWorkflow()) {
    workflow_->Start();
  }

  ~WriteSessionOverItemWriters() override {
    std::int32_t expected = 1;
    if (!state_.open.compare_exchange_strong(expected, 0)) return;
    try {
      Finish();
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    }
  }

  void OpenStorageItem(const std::u16string& storage_name, std::uint64_t item_handle,
                       PropertyMapHolder root_properties) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    std::unique_ptr<ItemWriter> root =
        factory_->CreateStorageWriter(storage_name, std::move(root_properties));
    const StorageProperties properties = factory_->GetStorageProperties(storage_name);
    state_.InsertRoot(item_handle, std::move(root), properties.DeferWhileBlobsOpen != 0);
  }

  void PostBatch(std::unique_ptr<WriteOperationsBatch> batch) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    switch (flow_.queue.Post(batch)) {
      case BatchQueue::Posted::kQueued:
        return;
      case BatchQueue::Posted::kStartWorker:
        if (workflow_->PushTask(std::make_shared<QueuedBatchesTask>(state_, flow_), true)) return;
        // Only a workflow that is going away refuses; the queued batches would never run.
        flow_.queue.Fail(workflow_->GetTerminationError());
        break;
      case BatchQueue::Posted::kRefused:
        break;
    }
    ThrowRefusal();
  }

  void SetWriteSpeed(std::uint32_t value) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    factory_->SetWriteSpeed(value);
  }

  void SetWriteSpeedPercent(std::uint32_t value) override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    factory_->SetWriteSpeedPercent(value);
  }

  void Close() override {
    CheckOpen(TARVO_ERROR_SITE(kSiteConstant));
    StopWorkflow();
    {
      std::lock_guard guard(state_.tables_mutex);
      if (!state_.output_streams.Empty()) {
        ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "OutputStreams.empty()");
      }
      if (!state_.opened_items.Empty()) {
        ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "OpenedItems.empty()");
      }
      if (!state_.postponed_data.empty()) {
        ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "PostponedData.empty()");
      }
    }
    std::int32_t expected = 1;
    if (state_.open.compare_exchange_strong(expected, 0)) Finish();
  }

 private:
  void CheckOpen(const Common::LineTag& site) const {
    CheckNotNull(static_cast<std::uint32_t>(state_.open.load()), site);
  }

  // The error of the batch that failed; empty while none has.
  Common::Error Failure() {
    if (Common::Error error = flow_.queue.Failure(); error.HasError()) return error;
    return workflow_->GetTerminationError();
  }

  // A refused batch is reported, never dropped quietly: the failed batch's error, else 0x15D0015.
  void ThrowRefusal() {
    if (const Common::Error error = Failure(); error.HasError()) throw error;
    CheckNotNull(static_cast<std::uint32_t>(0), TARVO_ERROR_SITE(kSiteConstant));
  }

  // Refuses further batches, waits until none is queued or running; throws the error of a batch
  // that failed.
  void StopWorkflow() {
    flow_.queue.Close();
    workflow_->Stop();
    if (const Common::Error error = Failure(); error.HasError()) throw error;
  }

  void Finish() {
    StopWorkflow();
    std::lock_guard guard(state_.tables_mutex);
    state_.output_streams.Clear();
    state_.opened_items.Clear();
    state_.copier.reset();
    state_.resolver.reset();
    factory_.reset();
  }

  std::shared_ptr<StorageWriterFactory> factory_;
  WriteSessionState state_;
  BatchFlow flow_;
  // Declared last: destroyed first, so no batch runs once the queue and the tables go.
  std::unique_ptr<SimpleTaskWorkflow> workflow_;
};

}  // namespace

std::unique_ptr<WriteSession> CreateWriteSessionOverItemWriters(
    std::shared_ptr<StorageWriterFactory> factory, std::shared_ptr<Canceller> canceller,
    std::shared_ptr<LinkResolver> resolver, const ArchiveSessionOptions& options) {
  return std::make_unique<WriteSessionOverItemWriters>(std::move(factory), std::move(canceller),
                                                       std::move(resolver), options);
}

}  // namespace AppBackup
