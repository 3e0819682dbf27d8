#include "plugin/bridge/write_session_over_item_writers.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "plugin/async/simple_task_workflow.h"
#include "plugin/async/task.h"
#include "plugin/bridge/internal/batch_executor.h"
#include "plugin/bridge/internal/write_session_state.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/storage/common/archive_thread_environment.h"
#include "plugin/storage/common/item_properties.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x9D47B2E6C150A83F;

using Concurrency::SimpleTaskWorkflow;
using Detail::WriteSessionState;

std::unique_ptr<SimpleTaskWorkflow> MakeBatchWorkflow(const ArchiveSessionOptions& options) {
  const std::uint64_t limit =
      GetBackupBatchQueueLimit(options.Options != nullptr ? *options.Options : PropertyMap{});
  Concurrency::TaskWorkflowSettings settings;
  settings.WorkersCount = 1u;
  settings.HireOnDemand = false;
  settings.unbounded = false;
  // A queue of no places would refuse to wait and never take a batch.
  settings.capacity = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(limit, 1, std::numeric_limits<std::uint32_t>::max()));
  return std::make_unique<SimpleTaskWorkflow>(AttachArchiveThreadEnvironment(settings));
}

std::shared_ptr<ItemDataCopier> MakeCopier(const std::shared_ptr<LinkResolver>& resolver,
                                           const ArchiveSessionOptions& options) {
  if (options.DataCopyDisabled || !options.DataCopyRequested) return nullptr;
  return CreateBlobAdaptingItemCopier(resolver, options);
}

// Runs one batch on the session's worker.
class BatchPerformingTask final : public Concurrency::Task {
 public:
  BatchPerformingTask(WriteSessionState& session, std::unique_ptr<WriteOperationsBatch> batch)
      : session_(session), batch_(std::move(batch)) {}

  void Execute() override {
    try {
      Detail::ExecuteBatch(session_, std::move(batch_));
    } catch (const Common::Error& error) {
      failure_ = error;
      throw;
    }
  }
  // The worker hands over its own wrapper of the failure; the session reports the batch's error.
  void HandleError(const Common::Error& error) override {
    throw failure_.HasError() ? failure_ : error;
  }

 private:
  WriteSessionState& session_;  // outlives the workflow that runs the task
  std::unique_ptr<WriteOperationsBatch> batch_;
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
        workflow_(MakeBatchWorkflow(options)) {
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
    auto task = std::make_shared<BatchPerformingTask>(state_, std::move(batch));
    if (workflow_->PushTask(std::move(task), true)) return;
    if (const Common::Error error = workflow_->GetTerminationError(); error.HasError()) throw error;
    // Dropping the batch quietly would report a write that never happens as done.
    CheckNotNull(static_cast<std::uint32_t>(0), TARVO_ERROR_SITE(kSiteConstant));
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

  // Waits until no batch is queued or running; throws the error of a batch that failed.
  void StopWorkflow() {
    workflow_->Stop();
    if (const Common::Error error = workflow_->GetTerminationError(); error.HasError()) throw error;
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
  // Declared last: destroyed first, so no batch runs once the tables go.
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
