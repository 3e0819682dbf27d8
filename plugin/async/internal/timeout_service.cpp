#include "plugin/async/internal/timeout_service.h"

#include <atomic>
#include <list>
#include <mutex>

#include "plugin/async/action_adaptor.h"
#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/job_control.h"
#include "plugin/async/internal/thread_environment_scope.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/recursive_lock.h"
#include "plugin/foundation/threads/timeout.h"

namespace Async {

namespace {

constexpr uint64_t kSiteConstant = 0x78E1C54A0B3F926D;

class ServiceImpl : public TimeoutService {
 public:
  class TimeoutJob;

  explicit ServiceImpl(ThreadEnvironmentAccessor& accessor) : accessor_(accessor) {
    InitEvent(idle_, true, true);
  }
  ~ServiceImpl() override {
    Stop();
    DestroyEvent(idle_);
    Common::CancelTimeout(parked_timer_);
  }

  void Stop() override;
  std::shared_ptr<Job> Delay(const Common::LineTag& site, uint32_t milliseconds,
                             ActionHandler& handler) override {
    return StartTimeout(site, milliseconds, Common::Error(), handler);
  }
  std::unique_ptr<Action> CreateDelayAction(const Common::LineTag& site,
                                            uint32_t milliseconds) override {
    return std::make_unique<Detail::ActionAdaptor>(
        [this, site, milliseconds](ActionHandler& handler) {
          return static_cast<TimeoutService*>(this)->Delay(site, milliseconds, handler);
        });
  }
  std::shared_ptr<Job> PerformWithTimeout(const Common::LineTag& site, Action& action,
                                          uint32_t milliseconds, const Common::Error& timeout_error,
                                          ActionHandler& handler) override {
    Detail::ActionAdaptor first([&action](ActionHandler& h) { return action.Perform(h); });
    Detail::ActionAdaptor second(
        [&](ActionHandler& h) { return StartTimeout(site, milliseconds, timeout_error, h); });
    return Detail::MakeOrJob(first, second, handler);
  }

  std::shared_ptr<Job> StartTimeout(const Common::LineTag& site, uint32_t milliseconds,
                                    const Common::Error& error, ActionHandler& handler);
  void RemoveJob(TimeoutJob& job);

 private:
  static std::int32_t OnTimer(void* job);

  Mutex lock_;
  std::list<std::shared_ptr<TimeoutJob>> jobs_;  // guarded by lock_
  Common::Timeout parked_timer_;                 // guarded by lock_
  Event idle_;                                   // manual reset: set while no job is listed
  bool stopped_ = false;                         // guarded by lock_
  ThreadEnvironmentAccessor& accessor_;
};

class ServiceImpl::TimeoutJob : public BaseJob {
 public:
  TimeoutJob(ServiceImpl& service, std::shared_ptr<ThreadEnvironment> environment,
             const Common::Error& result, ActionHandler& handler, const Common::LineTag& site,
             uint32_t milliseconds)
      : service_(service),
        environment_(std::move(environment)),
        result_(result),
        handler_(&handler),
        site_(site),
        duration_(milliseconds) {}
  ~TimeoutJob() override {
    handler_.store(nullptr);
    Common::CancelTimeout(timer_);
  }

  void Cancel() override {
    const Common::Error canceled =
        MakeCancelError(TARVO_ERROR_SITE_AT(kSiteConstant, "Cancel", 150));
    ActionHandler* handler = handler_.exchange(nullptr);
    if (handler == nullptr) return;
    Deliver(handler, canceled);
  }

  // Stops the timer, tells the handler and leaves the service.
  void Deliver(ActionHandler* handler, const Common::Error& error) {
    StopTimer();
    handler->Completed(error);
    service_.RemoveJob(*this);
  }
  // The timer is stopped outside timer_lock_: its run holds the timer's own lock while it takes
  // timer_lock_ (OnTimer, RemoveJob), so the two are never taken in the other order.
  void StopTimer() {
    Common::Timeout timer;
    {
      std::lock_guard guard(timer_lock_);
      timer = timer_;
    }
    Common::StopTimeout(timer);
  }

  ServiceImpl& service_;
  std::list<std::shared_ptr<TimeoutJob>>::iterator node_;
  const std::shared_ptr<ThreadEnvironment> environment_;
  const Common::Error result_;
  std::atomic<ActionHandler*> handler_;
  Mutex timer_lock_;
  Common::Timeout timer_;  // guarded by timer_lock_
  const Common::LineTag site_;
  const uint32_t duration_;
};

std::shared_ptr<Job> ServiceImpl::StartTimeout(const Common::LineTag& site, uint32_t milliseconds,
                                               const Common::Error& error, ActionHandler& handler) {
  std::shared_ptr<ThreadEnvironment> environment = accessor_.Capture();
  lock_.Lock();
  if (stopped_) {
    lock_.Unlock();
    return CompleteAtOnce(handler, GetTimeoutServiceStoppedError());
  }
  auto job = std::make_shared<TimeoutJob>(*this, std::move(environment), error, handler, site,
                                          milliseconds);
  jobs_.push_back(job);
  job->node_ = std::prev(jobs_.end());
  ResetEvent(idle_);
  lock_.Unlock();
  // Armed without timer_lock_ (see StopTimer). It may fire, or the job may be cancelled, before
  // the job holds it: the job parks or stops it when it ends, or, if that has happened
  // already, here.
  Common::Timeout timer;
  Common::MakeTimeout(timer, OnTimer, job.get(), milliseconds, /*asynchronous=*/true);
  {
    std::lock_guard guard(job->timer_lock_);
    job->timer_ = std::move(timer);
  }
  if (job->handler_.load() == nullptr) job->StopTimer();
  return job;
}

std::int32_t ServiceImpl::OnTimer(void* raw) {
  auto* job = static_cast<TimeoutJob*>(raw);
  ActionHandler* handler = job->handler_.exchange(nullptr);
  if (handler == nullptr) return 0;
  ServiceImpl& service = job->service_;
  // The job is still listed: it leaves only through RemoveJob below.
  try {
    ThreadEnvironmentScope scope(&service.accessor_, job->environment_);
    handler->Completed(job->result_);
  } catch (...) {
    // The handler has been told; what it raised goes no further than the trace.
    TraceError(4, AppBackup::Concurrency::Detail::ErrorFromAnyException(
                      TARVO_ERROR_SITE_AT(kSiteConstant, "OnTimer", 200), "Completed"));
  }
  service.RemoveJob(*job);
  return 0;
}

void ServiceImpl::RemoveJob(TimeoutJob& job) {
  Common::Timeout previous;
  std::shared_ptr<TimeoutJob> node_reference;
  {
    std::lock_guard guard(lock_);
    {
      std::lock_guard timer_guard(job.timer_lock_);
      previous = std::move(parked_timer_);
      // Parked, not destroyed: this may run inside the timer's own call.
      parked_timer_ = std::move(job.timer_);
    }
    node_reference = std::move(*job.node_);
    jobs_.erase(job.node_);
    if (jobs_.empty()) SetEvent(idle_);
  }
  Common::CancelTimeout(previous);
}

void ServiceImpl::Stop() {
  std::list<std::shared_ptr<TimeoutJob>> copies;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    copies = jobs_;
  }
  const Common::Error stopped = GetTimeoutServiceStoppedError();
  for (const auto& job : copies) {
    ActionHandler* handler = job->handler_.exchange(nullptr);
    if (handler != nullptr) job->Deliver(handler, stopped);
  }
  WaitEventInfinite(idle_);
  { std::lock_guard guard(lock_); }
}

// Both completions are serialised by one lock shared by every or-job of the process.
RecursiveLock or_job_lock;

class OrJob : public BaseJob, private ActionHandler, public std::enable_shared_from_this<OrJob> {
 public:
  explicit OrJob(ActionHandler& client) : client_(client) {}

  void Start(Action& first, Action& second) {
    // Held until the second completion, so a completion always finds the job owned.
    self_ = shared_from_this();
    first_.Perform(first, *this, nullptr);
    second_.Perform(second, *this, nullptr);
  }
  void Cancel() override {
    second_.Cancel();
    first_.Cancel();
  }

 private:
  void Completed(const Common::Error& error) override {
    AcquireRecursiveLock(or_job_lock);
    if (!finished_once_) {
      result_ = error;
      finished_once_ = true;
      std::shared_ptr<OrJob> self = self_;
      ReleaseRecursiveLock(or_job_lock);
      self->Cancel();
      return;
    }
    const Common::Error result = result_;
    std::shared_ptr<OrJob> self = std::move(self_);
    ReleaseRecursiveLock(or_job_lock);
    client_.Completed(result);
  }

  ActionHandler& client_;
  JobControl first_;
  JobControl second_;
  Common::Error result_;        // guarded by the or-job lock
  bool finished_once_ = false;  // guarded by the or-job lock
  std::shared_ptr<OrJob> self_;
};

}  // namespace

std::unique_ptr<TimeoutService> CreateTimeoutService(ThreadEnvironmentAccessor& accessor) {
  return std::make_unique<ServiceImpl>(accessor);
}

namespace Detail {

std::shared_ptr<Job> MakeOrJob(Action& first, Action& second, ActionHandler& client) {
  auto job = std::make_shared<OrJob>(client);
  job->Start(first, second);
  return job;
}

}  // namespace Detail

}  // namespace Async
