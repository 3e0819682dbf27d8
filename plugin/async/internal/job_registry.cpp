/*
 * Tracks running actions as records and lets a shutdown wait for them. Perform lists a record and
 * starts its control; when the action ends, the record's Completed tells the client and then calls
 * RemoveRecord. Before a shutdown that erases the list entry; afterwards it counts down the
 * shutdown job, which has taken over the whole list. The lock decides on which side of the
 * shutdown a record falls, so it is either erased or counted.
 */
#include "plugin/async/internal/job_registry.h"

#include <mutex>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/operation_description.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"

namespace Async::Detail {

namespace {
constexpr uint64_t kSiteConstant = 0x45A1D7C3E09B2F68;
constexpr int32_t kRegistryFailureTraceLevel = 4;
}  // namespace

class JobRegistryBase::ShutdownJob : public BaseJob {
 public:
  ShutdownJob(ActionHandler& handler, int32_t outstanding, bool hard)
      : handler_(handler), outstanding_(outstanding), hard_(hard) {}
  Description Describe() override {
    return {TARVO_ERROR_SITE_AT(kSiteConstant, "Describe", 60),
            GetMessageText(hard_ ? kMsgAsyncRegistryHardShutdownJob
                                 : kMsgAsyncRegistrySoftShutdownJob)};
  }
  void Cancel() override {}

  // Filled once by Shutdown and not changed after that, so the records stay alive until the
  // shutdown job itself is destroyed.
  std::list<std::shared_ptr<ExecutionRecord>> records_;
  ActionHandler& handler_;
  // Records taken over that have not completed yet. With two, the first RemoveRecord sees 2 and
  // does nothing more, the second sees 1 and completes handler_.
  std::atomic<int32_t> outstanding_;
  const bool hard_;
};

void JobRegistryBase::ExecutionRecord::Completed(const Common::Error& error) {
  const Common::Error copy = error;
  try {
    NotifyClient(copy);
  } catch (...) {
    // Whatever the client's handling raises is reported here; the record still leaves the
    // registry, or a shutdown would wait for it for ever.
    DebugTraceTextDescription description(TARVO_ERROR_SITE_AT(kSiteConstant, "Completed", 180),
                                          kCompletionHandlingErrorCode,
                                          GetMessageText(kMsgAsyncCompletionException),
                                          GetMessageText(kMsgAsyncCompletionStdException),
                                          GetMessageText(kMsgAsyncCompletionUnknownException));
    Common::Error described;
    try {
      // Rethrowing inside the handler recovers the exception's type, so that each kind gets its
      // own description.
      throw;
    } catch (const Common::Error& caught) {
      described = description.DescribeException(caught);
    } catch (const std::exception& caught) {
      described = description.DescribeStdException(caught);
    } catch (...) {
      described = description.DescribeUnknownException();
    }
    if (described.HasError()) TraceError(kRegistryFailureTraceLevel, described);
  }
  // A refused record was never listed and its position_ was never set, so it must not reach
  // RemoveRecord.
  if (!unregistered_) registry_.RemoveRecord(*this);
}

JobRegistryBase::~JobRegistryBase() {
  const bool finished = shutdown_ && shutdown_->outstanding_.load() == 0;
  if (!finished) {
    SafeAssertFailed("assertValue || !\"~JobRegistryBase without Shutdown\"", "job_registry", 40);
  }
}

std::shared_ptr<Job> JobRegistryBase::Perform(Action& action,
                                              std::shared_ptr<ExecutionRecord> record) {
  lock_.Lock();
  if (shutdown_) {
    lock_.Unlock();
    record->unregistered_ = true;
    Common::Error refusal = MakeDescriptionError(owner_.Describe());
    SetErrorCause(refusal, InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "Perform", 120),
                                                kRegistryStoppingErrorCode,
                                                GetMessageText(kMsgAsyncRegistryStopping)));
    record->Completed(refusal);
    return record;
  }
  records_.push_back(record);
  // Set under the lock, because a removal uses it as soon as the action completes, possibly before
  // Perform returns.
  record->position_ = std::prev(records_.end());
  lock_.Unlock();
  // A hard shutdown may cancel the record between the unlock and this call; the control keeps that
  // cancel pending and applies it here, so the record still completes and is counted.
  record->control_.Perform(action, *record, &owner_);
  return record;
}

void JobRegistryBase::RemoveRecord(ExecutionRecord& record) {
  // Erasing the entry could drop the last reference to the record; this one delays its
  // destruction, and that of the client's data, until the lock is free.
  std::shared_ptr<ExecutionRecord> keep = record.shared_from_this();
  std::shared_ptr<ShutdownJob> shutdown;
  {
    std::lock_guard guard(lock_);
    if (!shutdown_) {
      records_.erase(record.position_);
      return;  // `keep` goes after the unlock
    }
    shutdown = shutdown_;
  }
  keep.reset();
  // The local pointer keeps the shutdown job alive even if the handler lets the registry go.
  if (shutdown->outstanding_.fetch_sub(1) == 1) shutdown->handler_.Completed(Common::Error());
}

std::shared_ptr<Job> JobRegistryBase::Shutdown(ActionHandler& handler, bool hard) {
  lock_.Lock();
  if (shutdown_) {
    lock_.Unlock();
    handler.Completed(InitTraceLevelError(TARVO_ERROR_SITE_AT(kSiteConstant, "Shutdown", 240),
                                          kInvalidResultErrorCode,
                                          GetMessageText(kMsgAsyncAlreadyCanceling)));
    return nullptr;
  }
  // The size has to be read before the swap empties records_.
  auto job = std::make_shared<ShutdownJob>(handler, static_cast<int32_t>(records_.size()), hard);
  job->records_.swap(records_);
  shutdown_ = job;
  lock_.Unlock();
  // With no records the count starts at 0 and no RemoveRecord will follow, so the handler is
  // completed here.
  if (job->records_.empty()) {
    handler.Completed(Common::Error());
  } else if (hard) {
    // Needs no lock: completions triggered by Cancel lower the count but leave this list alone.
    for (const auto& record : job->records_) record->Cancel();
  }
  return job;
}

}  // namespace Async::Detail
