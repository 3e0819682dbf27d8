/*
 * Runs one archive session over a bridge, from opening it in the constructor to a commit in Close
 * or a rollback in the destructor. Reading, writing and maintenance calls first check that the
 * session is active and not cancelled, then go to the bridge or to a writer. Writers share one
 * batching write session, and a separate memory and worker pipeline is built when first asked for.
 * A cancel can come from another thread at any moment, so the pointer to the write session is read
 * and dropped under a lock.
 */
#include "plugin/client/simple_archive_session.h"

#include <mutex>
#include <utility>

#include "plugin/client/batching_client_write_session.h"
#include "plugin/client/internal/scope_exit.h"
#include "plugin/client/simple_item_writer.h"
#include "plugin/file/model/transactable.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/lazy_values.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xA47E0C3D91F25B68;
// Bit 31 of an open mode is no part of what it selects.
constexpr std::uint32_t kModeBits = 0x7FFFFFFF;

using Concurrency::DataProcessing::Environment;

// The default stands in only for a missing name; an option that is present wins even when its
// value is zero.
std::uint32_t GetUInt32Option(const PropertyMap& options, const char* name,
                              std::uint32_t default_value) {
  const auto it = options.find(name);
  if (it == options.end()) return default_value;
  std::uint32_t value = 0;
  ExtractPropertyValue(it->second, value);
  return value;
}

// Returns a reference, so the empty map has to be static. Otherwise the result points into the
// caller's options and lasts no longer than they do.
const PropertyMap& NamedOptions(const ArchiveSessionOptions& options) {
  static const PropertyMap kNone;
  return options.Options == nullptr ? kNone : *options.Options;
}

// The memory pool and task workflow, built on first demand from the session's options; a failure
// is kept and raised again.
class PipelineAccessor final : public LazyValueGeneratorBase<Environment*> {
 public:
  explicit PipelineAccessor(const ArchiveSessionOptions& options) : options_(options) {}

  // The workflow when the pipeline has been built.
  Concurrency::TaskWorkflow* Workflow() const { return environment_.workflow.get(); }

 protected:
  void Generate(Environment*& value) override {
    const PipelineOptions pipeline =
        options_.Options == nullptr ? PipelineOptions{} : GetPipelineOptions(*options_.Options);
    Concurrency::TaskWorkflowSettings settings;
    settings.HireOnDemand = true;  // workers as the load asks, as many as the machine has
    environment_ = Concurrency::CreateDataProcessingEnvironment(
        pipeline.block_size, pipeline.limit_percentage, pipeline.min_memory_limit,
        pipeline.max_memory_limit, settings);
    // Points at this accessor's own member, so the pointer is good only while the accessor lives.
    value = &environment_;
  }

 private:
  // A reference, not a copy: it must be bound to the session's own options member, since the
  // constructor's argument may be gone by the time the pipeline is built.
  const ArchiveSessionOptions& options_;
  Environment environment_;  // its workflow goes before its pool
};

// The outer canceller's way into the session. The canceller calls it outside its own lock, so a
// call may still run while the session goes: the session detaches it first, which waits for a
// running call.
class CancelConsumer final : public CancelCallback {
 public:
  explicit CancelConsumer(ArchiveSession& session) : session_(&session) {}

  // The mutex stays held through Cancel, which is what makes Detach wait. Copying the pointer and
  // unlocking first would let the session be destroyed under the call. In turn, Cancel must not
  // lead back to Detach on the same thread, as the mutex is not recursive.
  void OnCancel() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (session_ != nullptr) session_->Cancel();
  }

  // Once this returns, a late OnCancel finds null and does nothing.
  void Detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    session_ = nullptr;
  }

 private:
  std::mutex mutex_;
  ArchiveSession* session_;  // guarded by mutex_
};

class SimpleArchiveSession final : public ArchiveSession, public Transactable {
 public:
  SimpleArchiveSession(std::shared_ptr<ArchiveSessionBridge> bridge,
                       const std::u16string& stream_name, std::uint32_t mode,
                       const ArchiveSessionOptions& options,
                       std::shared_ptr<Canceller> outer_canceller)
      : bridge_(std::move(bridge)),
        canceller_(CreateStandardCanceller()),
        outer_canceller_(std::move(outer_canceller)),
        mode_(mode),
        options_(options),
        pipeline_(options_) {
    TARVO_CHECK(kSiteConstant, bridge_ != nullptr);
    TARVO_CHECK(kSiteConstant, outer_canceller_ != nullptr);
    // Mode 0x80000000 masks to 0 and gets no write session, so the archive is read-only;
    // 0x80000001 masks to 1 and gets one.
    if ((mode_ & kModeBits) != 0) {
      const PropertyMap& named = NamedOptions(options_);
      write_session_ = CreateBatchingClientWriteSession(
          bridge_, static_cast<std::uint32_t>(GetBackupBatchQueueLimit(named)),
          GetBackupBatchSizeLimit(named));
    }
    consumer_ = std::make_shared<CancelConsumer>(*this);
    // A constructor that throws runs no destructor: the consumer must let go of this here.
    Detail::ScopeExit detach([this] { Unregister(); });
    // From here a cancel may arrive at once, so everything Cancel touches is already set.
    // Registering before Open lets a cancel reach the bridge while it is still opening.
    registration_ = outer_canceller_->RegisterCallback(consumer_);
    bridge_->Open(stream_name, mode_, options_);
    // Past this point the destructor does the unregistering.
    detach.Dismiss();
  }

  ~SimpleArchiveSession() override {
    // An outer cancel must not reach a session half torn down.
    Unregister();
    // Has to happen in this destructor: in a base class's destructor the Finalize override and the
    // members it uses would already be gone.
    RollbackIfActive(kTransactableRollbackTraceLevel);
  }

  std::unique_ptr<ItemsReader> SelectItems(const ItemSelection& selection) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    const auto frame_size =
        static_cast<std::uint32_t>(GetRestoreItemsFrameSize(NamedOptions(options_)));
    return CreateSimpleItemsReader(bridge_, selection, frame_size);
  }

  std::unique_ptr<ItemWriter> CreateItemWriter(
      const std::u16string& storage_name, const PropertyMapHolder& storage_properties) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    std::shared_ptr<ClientWriteSession> write_session = WriteSession();
    // Tested before the pipeline is asked for, so a refused call on a read-only session builds no
    // pools or workers.
    if (write_session == nullptr) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kReadOnlyArchiveErrorCode,
                                 GetMessageText(kMsgReadOnlyArchive));
    }
    Environment* pipeline = nullptr;
    pipeline_.GetValue(pipeline);
    // Runs for every writer, not just the first, so it relies on Start accepting a workflow that
    // is already running.
    pipeline->workflow->Start();
    return CreateSimpleItemWriter(std::move(write_session), storage_name, storage_properties,
                                  mode_);
  }

  ChainMap GetDeletableVersions(const std::set<std::uint64_t>& versions) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    return bridge_->GetDeletableVersions(versions);
  }

  void DeleteItems(const std::set<std::uint64_t>& versions) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    bridge_->DeleteItems(versions);
  }

  bool CheckItems(const std::set<std::uint64_t>& versions, ItemCheckControl& control) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    return bridge_->CheckItems(versions, control);
  }

  bool Check(ItemCheckControl& control) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    return bridge_->Check(control);
  }

  bool ReplicateItems(const ChainMap& chains, ItemStorageWriter& target,
                      ItemCheckControl& control) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    return bridge_->ReplicateItems(chains, target, control);
  }

  void SetWriteSpeed(std::uint32_t limit) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    bridge_->SetWriteSpeed(limit);
  }

  void SetWriteSpeedPercent(std::uint32_t percent) override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    bridge_->SetWriteSpeedPercent(percent);
  }

  // Makes no check of the session's state, so it can be called at any time. The canceller goes
  // first: new calls are then refused while the write session and the bridge are being stopped.
  // The write session is cancelled through a copied pointer, without holding `write_lock_`.
  void Cancel() override {
    canceller_->Cancel();
    if (std::shared_ptr<ClientWriteSession> write_session = WriteSession()) {
      write_session->Cancel();
    }
    bridge_->Cancel();
  }

  // The order matters: the pipeline's workflow stops, then the write session closes, and only then
  // comes the commit. An error from either of the first two throws past Commit, so the session
  // stays active and its destructor rolls back.
  void Close() override {
    CheckUsable(TARVO_ERROR_SITE(kSiteConstant));
    // Null when no one asked for the pipeline; closing does not build one just to stop it.
    if (Concurrency::TaskWorkflow* workflow = pipeline_.Workflow()) {
      workflow->Stop();
      const Common::Error error = workflow->GetTerminationError();
      if (error.GetCode() != 0) throw error;
    }
    if (std::shared_ptr<ClientWriteSession> write_session = WriteSession()) {
      write_session->Close();
    }
    Commit();
  }

  // Checks only that the session is active, so unlike the calls that use CheckUsable it still
  // answers after a cancel.
  const ArchiveSessionOptions& GetOptions() const override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    return options_;
  }

  // The first call builds the pipeline, later ones return the same object. It belongs to the
  // session, so the caller must not delete it or keep it longer.
  Environment* GetPipeline() override {
    CheckActive(TARVO_ERROR_SITE(kSiteConstant));
    Environment* pipeline = nullptr;
    pipeline_.GetValue(pipeline);
    return pipeline;
  }

  std::shared_ptr<ItemStorageInfo> GetSingleStorageInfo() override {
    return bridge_->GetSingleStorageInfo();
  }

 protected:
  void Finalize(bool commit) override {
    std::shared_ptr<ClientWriteSession> dropped;
    {
      std::lock_guard<std::mutex> guard(write_lock_);
      // Only the swap happens under the lock. Destroying the write session can mean waiting for
      // its workers, and a concurrent Cancel would be stuck behind that if the lock were held.
      dropped.swap(write_session_);
    }
    // Lets go before the bridge closes, so that the write session ends while its bridge is still
    // open, unless a writer or a running Cancel holds another reference.
    dropped.reset();
    bridge_->Close(commit);
  }

 private:
  // Active comes first: a session that has ended reports that, even if it was also cancelled.
  void CheckUsable(const Common::LineTag& site) const {
    CheckActive(site);
    canceller_->CheckCancelled(site);
  }

  // A cancel from another thread may meet Finalize dropping the write session.
  std::shared_ptr<ClientWriteSession> WriteSession() const {
    std::lock_guard<std::mutex> guard(write_lock_);
    // Returns a copy, whose reference keeps the write session alive after the lock is released.
    return write_session_;
  }

  void Unregister() {
    // Detaching comes before dropping the registration, so a call already on its way can no longer
    // reach the session.
    if (consumer_ != nullptr) consumer_->Detach();
    registration_ = {};
  }

  const std::shared_ptr<ArchiveSessionBridge> bridge_;
  const std::shared_ptr<Canceller> canceller_;
  const std::shared_ptr<Canceller> outer_canceller_;
  std::shared_ptr<CancelConsumer> consumer_;
  CancelRegistration registration_;
  const std::uint32_t mode_;
  ArchiveSessionOptions options_;  // handed to the bridge's Open, which takes it writable
  mutable std::mutex write_lock_;
  std::shared_ptr<ClientWriteSession> write_session_;  // guarded by write_lock_; null: read-only
  // Must stay declared after `options_`, which it refers to: members are built in this order and
  // destroyed in reverse.
  PipelineAccessor pipeline_;
};

}  // namespace

// Each field falls back by itself: a map that sets only the block size keeps the defaults of the
// other three.
PipelineOptions GetPipelineOptions(const PropertyMap& options) {
  const PipelineOptions defaults;
  return PipelineOptions{
      .block_size = GetUInt32Option(options, kPipelineBlockSizeOption, defaults.block_size),
      .limit_percentage =
          GetUInt32Option(options, kPipelineLimitPercentageOption, defaults.limit_percentage),
      .min_memory_limit =
          GetUInt32Option(options, kPipelineMinMemoryLimitOption, defaults.min_memory_limit),
      .max_memory_limit =
          GetUInt32Option(options, kPipelineMaxMemoryLimitOption, defaults.max_memory_limit),
  };
}

std::unique_ptr<ArchiveSession> CreateSimpleArchiveSession(
    std::shared_ptr<ArchiveSessionBridge> bridge, const std::u16string& stream_name,
    std::uint32_t mode, const ArchiveSessionOptions& options,
    std::shared_ptr<Canceller> outer_canceller) {
  return std::make_unique<SimpleArchiveSession>(std::move(bridge), stream_name, mode, options,
                                                std::move(outer_canceller));
}

}  // namespace AppBackup
