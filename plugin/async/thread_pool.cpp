/*
 * Starts a job for each task and has the caller's handler called under the caller's environment.
 * Perform wraps the task for counting if there are observers, packs it into an action, captures
 * the caller's environment into a completion record and hands both to the registry. The action
 * creates the job and starts it in the system pool; at the end of the run the shared bridge gets
 * the record back and passes the error to the handler. Two environments are therefore in play, one
 * for the task and one for its completion.
 */
#include "plugin/async/thread_pool.h"

#include "plugin/async/internal/thread_environment_scope.h"
#include "plugin/foundation/errors/error_site.h"

namespace Async::Detail {

namespace {

constexpr uint64_t kSiteConstant = 0x1F7B3E60D9A4C258;

// Delivers a run's end under the environment of the caller that asked for it.
class CompletionBridge : public JobRegistry<CompletionRecord>::CompletionHandler {
 public:
  void Completed(const Common::Error& error, const CompletionRecord& record) override {
    // The scope must outlive the handler's call: its destructor takes the caller's environment off
    // this thread again.
    ThreadEnvironmentScope scope(record.accessor, record.environment);
    record.handler->Completed(Common::Error(error));
  }
};

// One stateless bridge serves every record of the process.
CompletionBridge completion_bridge;

class PerformInSystemPool : public Action {
 public:
  PerformInSystemPool(std::shared_ptr<ThreadTask> task,
                      std::shared_ptr<ThreadEnvironment> environment,
                      ThreadEnvironmentAccessor& accessor, SystemThreadPool& system_pool,
                      StackService& stack_service)
      : task_(std::move(task)),
        environment_(std::move(environment)),
        accessor_(accessor),
        system_pool_(system_pool),
        stack_service_(stack_service) {}

  std::shared_ptr<Job> Perform(ActionHandler& handler) override {
    auto job =
        std::make_shared<TaskExecutionJob>(task_, accessor_, environment_, handler, stack_service_);
    // The job is given a shared pointer to itself, so the run does not depend on the caller
    // keeping the returned one.
    job->Start(job, system_pool_);
    return job;
  }

 private:
  const std::shared_ptr<ThreadTask> task_;
  const std::shared_ptr<ThreadEnvironment> environment_;
  ThreadEnvironmentAccessor& accessor_;
  SystemThreadPool& system_pool_;
  StackService& stack_service_;
};

class PerformInThreadPool : public Action {
 public:
  PerformInThreadPool(std::shared_ptr<ThreadTask> task,
                      std::shared_ptr<ThreadEnvironment> environment, ThreadPool& pool)
      : task_(std::move(task)), environment_(std::move(environment)), pool_(pool) {}
  std::shared_ptr<Job> Perform(ActionHandler& handler) override {
    // The task's environment was fixed when the action was made, but the one for the completion is
    // captured in this call, from the thread that performs the action.
    return pool_.Perform(task_, environment_, handler);
  }

 private:
  const std::shared_ptr<ThreadTask> task_;
  const std::shared_ptr<ThreadEnvironment> environment_;
  ThreadPool& pool_;
};

}  // namespace

// Counts the tasks that are inside Execute, not those whose thread is still starting, and reports
// each new maximum to the observers.
class ThreadPool::ConcurrencyTracker : public ThreadTask {
 public:
  ConcurrencyTracker(ThreadPool& pool, std::shared_ptr<ThreadTask> task)
      : pool_(pool), task_(std::move(task)) {}

  void Execute() override {
    // fetch_add returns the count before this task, so with two running the third gets 2 + 1 = 3.
    const int32_t now = pool_.running_.fetch_add(1) + 1;
    if (now > pool_.peak_.load()) {
      std::lock_guard lock(pool_.peak_mutex_);
      // Checked again under the lock. With a peak of 1, tasks that counted 2 and 3 both pass the
      // first test; if 3 gets the lock first, 2 must find the peak already higher and stay silent.
      if (now > pool_.peak_.load()) {
        pool_.peak_.store(now);
        pool_.dispatcher_.GetObserver().OnPeakConcurrency(now);
      }
    }
    // A destructor does the decrement so that a task that throws is also counted out. The peak is
    // not lowered.
    struct Leave {
      std::atomic<int32_t>& running;
      ~Leave() { running.fetch_sub(1); }
    } leave{pool_.running_};
    task_->Execute();
  }
  void Cancel() override { task_->Cancel(); }

 private:
  ThreadPool& pool_;
  const std::shared_ptr<ThreadTask> task_;
};

// The registry is built from description_, so description_ has to stay declared before it in the
// class.
ThreadPool::ThreadPool(SystemThreadPool& system_pool, ThreadEnvironmentAccessor& accessor,
                       StackService& stack_service, ServiceEventsDispatcher& dispatcher)
    : system_pool_(system_pool),
      description_(TARVO_ERROR_SITE_AT(kSiteConstant, "ThreadPool", 40),
                   u"Async::Detail::ThreadPool"),
      registry_(description_),
      accessor_(accessor),
      stack_service_(stack_service),
      dispatcher_(dispatcher) {}

std::shared_ptr<Job> ThreadPool::Perform(std::shared_ptr<ThreadTask> task, ActionHandler& handler) {
  return Perform(std::move(task), accessor_.Capture(), handler);
}

std::shared_ptr<Job> ThreadPool::Perform(std::shared_ptr<ThreadTask> task,
                                         std::shared_ptr<ThreadEnvironment> environment,
                                         ActionHandler& handler) {
  // Decided once per call: an observer registered later does not see runs that were already
  // started.
  if (dispatcher_.HasObservers()) task = std::make_shared<ConcurrencyTracker>(*this, task);
  // The action lives on this stack frame, so the registry may use it only during the call; the job
  // gets its own shares of the task and the environment.
  PerformInSystemPool action(std::move(task), std::move(environment), accessor_, system_pool_,
                             stack_service_);
  CompletionRecord record{&handler, &accessor_, accessor_.Capture()};
  return registry_.Perform(action, std::move(record), completion_bridge);
}

std::unique_ptr<Action> ThreadPool::MakePerformAction(
    std::shared_ptr<ThreadTask> task, std::shared_ptr<ThreadEnvironment> environment) {
  return std::make_unique<PerformInThreadPool>(std::move(task), std::move(environment), *this);
}

std::shared_ptr<Job> ThreadPool::Shutdown(ActionHandler& handler) {
  return registry_.Shutdown(handler, true);
}

}  // namespace Async::Detail
