/*
 * Builds one process-wide service on first request and runs its jobs on two thread pools: work
 * objects and scheduled actions on the work pool, completion calls on the delivery pool. A request
 * becomes a task object that carries the caller's handler to the pool thread and passes the
 * outcome back through it. Handlers are held by reference in these tasks, so a caller keeps its
 * handler alive until it has been called. Shutdown closes the pools in the opposite order to the
 * flow of a request, work first and deliveries second, so that work ending in phase one can still
 * have its completion delivered.
 */
#include "plugin/async/service.h"

#include <mutex>

#include "plugin/async/action_adaptor.h"
#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/job_control.h"
#include "plugin/async/internal/job_pool.h"
#include "plugin/async/internal/job_registry.h"
#include "plugin/async/internal/lazy_barrier.h"
#include "plugin/async/internal/task_execution_job.h"
#include "plugin/async/thread_pool.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/module_exit.h"
#include "plugin/foundation/threads/core_thread_pool.h"
#include "plugin/foundation/threads/mutex.h"

namespace Async {

namespace Detail {
// Points at the live service's callback storage: set once the service is built, and set to null
// before it is deleted.
extern SynchronizationCallbackStorage* service_callback_storage;
}  // namespace Detail

namespace {

constexpr uint64_t kServiceSiteConstant = 0x29D4B06E1F83A75C;
constexpr uint64_t kExecutionSiteConstant = 0x0B5E7A2D94C31F68;

// Completion filter of the service job pool: expected ends are dropped, the rest traced.
class DebugTracingHandler : public ActionHandler {
 public:
  void Completed(const Common::Error& error) override {
    if (!error.HasError() || IsExpectedEnd(error)) return;
    TraceError(1, error);
  }
};

class ServiceJobPool : public JobPool {
 public:
  // The base is constructed before tracing_, so JobPool may keep the pointer it gets here but must
  // not call through it during construction.
  ServiceJobPool()
      : JobPool(TARVO_ERROR_SITE_AT(kServiceSiteConstant, "ServiceJobPool", 60),
                "Async service job pool.", &tracing_) {}

 private:
  DebugTracingHandler tracing_;
};

// A work object's run on a work-pool thread.
class WorkTask : public ThreadTask, public ActionHandler {
 public:
  WorkTask(Work& work, std::shared_ptr<Work> owner, ActionHandler& client)
      : work_(work), owner_(std::move(owner)), client_(client) {}
  // The task holds a reference to itself from here until Completed, so it stays alive even if the
  // caller drops the returned job.
  void Start(std::shared_ptr<WorkTask> self) { self_ = std::move(self); }
  void Execute() override { result_ = work_.Execute(); }
  void Cancel() override { work_.Cancel(); }
  void Completed(const Common::Error& error) override {
    // Moving the reference to a local breaks the cycle, yet keeps the task and its owner_ alive
    // until the client's handler has returned.
    std::shared_ptr<WorkTask> self = std::move(self_);
    // The pool's own error wins over the work's result: a run cancelled before Execute reports the
    // cancellation, while a clean run reports whatever Execute returned, success or not.
    client_.Completed(error.HasError() ? error : result_);
  }

 private:
  Work& work_;
  // Null for PerformWork, whose caller must itself keep the work alive until the handler is
  // called.
  const std::shared_ptr<Work> owner_;
  ActionHandler& client_;
  Common::Error result_;
  std::shared_ptr<WorkTask> self_;
};

// Calls a handler on a delivery thread, with the thread marked as being in delivery for just as
// long as the call lasts. The error is copied, since the caller's reference may be gone by then.
class DeliveryTask : public ThreadTask {
 public:
  DeliveryTask(ActionHandler& handler, const Common::Error& error, StackService& stacks)
      : handler_(handler), error_(error), stacks_(stacks) {}
  void Execute() override {
    stacks_.EnterDelivery();
    // The mark is taken off by a destructor, so it also goes when the handler throws; otherwise
    // the pool thread would carry it into its next task.
    struct Leave {
      StackService& stacks;
      ~Leave() { stacks.LeaveDelivery(); }
    } leave{stacks_};
    handler_.Completed(error_);
  }
  void Cancel() override {}

 private:
  ActionHandler& handler_;
  const Common::Error error_;
  StackService& stacks_;
};

// Runs a scheduled action on a work-pool thread; exactly one of Execute and Cancel takes it.
class PerformActionTask : public ThreadTask, public BaseJob, public ActionHandler {
 public:
  PerformActionTask(std::unique_ptr<Action> action, ActionHandler& handler)
      : action_(std::move(action)), handler_(handler) {}

  void Execute() override {
    std::unique_ptr<Action> action = Take();
    // The action object is destroyed when Execute returns, even if the job it started is still
    // running, so that job must own whatever it needs.
    if (action) control_.Perform(*action, *this, nullptr);
  }
  // Winning the action means that it never ran, so the handler is told of the cancellation here
  // and a later Execute finds null and does nothing. Losing it means that Execute has it, or an
  // earlier Cancel did, and the request is passed on to control_.
  void Cancel() override {
    if (std::unique_ptr<Action> action = Take()) {
      handler_.Completed(
          MakeCancelError(TARVO_ERROR_SITE_AT(kExecutionSiteConstant, "Cancel", 210)));
    } else {
      control_.Cancel();
    }
  }
  void Completed(const Common::Error& error) override { handler_.Completed(error); }

 private:
  // The move leaves action_ null under the lock, so the first caller gets the action and later
  // ones get null. Callers act on it after the lock is released, so no handler runs under it.
  std::unique_ptr<Action> Take() {
    std::lock_guard guard(lock_);
    return std::move(action_);
  }

  Mutex lock_;
  JobControl control_;
  std::unique_ptr<Action> action_;  // guarded by lock_
  ActionHandler& handler_;
};

class ExecutionServiceImpl : public ExecutionService,
                             public JobRegistry<std::shared_ptr<ActionHandler>>::CompletionHandler {
 public:
  explicit ExecutionServiceImpl(Detail::ThreadPool& work_pool)
      : work_pool_(work_pool),
        entity_(TARVO_ERROR_SITE_AT(kExecutionSiteConstant, "ExecutionService", 40),
                u"Async::JobRegistryBasedExecutionService"),
        registry_(entity_) {}

  std::shared_ptr<Job> PerformTracked(std::shared_ptr<Action> action,
                                      std::shared_ptr<ActionHandler> handler) override {
    std::shared_ptr<Job> job;
    // The adaptor notes the job as it passes through, so that the caller gets the action's own
    // job. If the registry refuses and does not run the adaptor, job stays null.
    Detail::ActionAdaptor tracing([&action, &job](ActionHandler& control) {
      job = action->Perform(control);
      return job;
    });
    registry_.Perform(tracing, std::move(handler), *this);
    return job;
  }

  std::shared_ptr<Job> Schedule(std::unique_ptr<Action> action, ActionHandler& handler) override {
    LazyBarrier barrier;
    std::shared_ptr<PerformActionTask> task;
    // Both lambdas capture locals by reference and must therefore run inside barrier.Perform. This
    // one comes first because it fills in task, which run_task hands to the pool. The task counts
    // as one member, ended by the action's completion, and the pool's run of it counts as the
    // other.
    Detail::ActionAdaptor make_task([&](ActionHandler& member) -> std::shared_ptr<Job> {
      task = std::make_shared<PerformActionTask>(std::move(action), member);
      return task;
    });
    barrier.Add(make_task);
    Detail::ActionAdaptor run_task(
        [&](ActionHandler& member) { return work_pool_.Perform(task, member); });
    barrier.Add(run_task);
    return barrier.Perform(handler);
  }

  std::unique_ptr<Action> MakeDetached(std::shared_ptr<Action> action) override {
    class DetachedAction : public Action {
     public:
      DetachedAction(std::shared_ptr<Action> action, ExecutionService& service)
          : action_(std::move(action)), service_(service) {}
      std::shared_ptr<Job> Perform(ActionHandler& handler) override {
        // The action is moved out, so a detached action may be performed only once. The lambda's
        // shared reference then keeps it alive, even if the DetachedAction is destroyed before a
        // pool thread gets to it.
        std::shared_ptr<Action> wrapped = std::move(action_);
        return service_.Schedule(std::make_unique<Detail::ActionAdaptor>(
                                     [wrapped](ActionHandler& h) { return wrapped->Perform(h); }),
                                 handler);
      }

     private:
      std::shared_ptr<Action> action_;
      ExecutionService& service_;
    };
    return std::make_unique<DetachedAction>(std::move(action), *this);
  }

  void Completed(const Common::Error& error,
                 const std::shared_ptr<ActionHandler>& handler) override {
    // A tracked action may be performed with a null handler; its outcome is then dropped here.
    if (handler) handler->Completed(error);
  }

  std::shared_ptr<Job> Shutdown(ActionHandler& handler) {
    return registry_.Shutdown(handler, true);
  }

 private:
  Detail::ThreadPool& work_pool_;
  CommonDescriptiveEntity entity_;
  JobRegistry<std::shared_ptr<ActionHandler>> registry_;
};

class ThreadPoolService : public Service {
 public:
  ThreadPoolService()
      : work_pool_(system_pool_, registry_, stack_service_, dispatcher_),
        delivery_pool_(system_pool_, registry_, stack_service_, dispatcher_),
        execution_service_(work_pool_),
        timeout_service_(CreateTimeoutService(registry_)) {}

  // The order matters: the delivery pool must still be running while work and time-outs end and
  // their handlers ask for deliveries.
  ~ThreadPoolService() override {
    ShutDownWork();
    ShutDownDelivery();
  }

  std::shared_ptr<Job> PerformWork(Work& work, ActionHandler& handler) override {
    return Run(work, nullptr, handler);
  }
  std::shared_ptr<Job> PerformSharedWork(std::shared_ptr<Work> work,
                                         ActionHandler& handler) override {
    // The reference is taken before the move, because function arguments have no fixed order and
    // the pointer might be emptied before it was read. The work must not be null.
    Work& raw = *work;
    return Run(raw, std::move(work), handler);
  }
  void RegisterThreadEnvironmentAccessor(
      std::unique_ptr<ThreadEnvironmentAccessor> accessor) override {
    registry_.Register(std::move(accessor));
  }
  std::shared_ptr<ThreadEnvironment> CaptureThreadEnvironment() override {
    return registry_.Capture();
  }
  ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() override { return registry_; }
  void DeliverCompletion(ActionHandler& handler, const Common::Error& error,
                         std::shared_ptr<ThreadEnvironment> environment) override {
    auto task = std::make_shared<DeliveryTask>(handler, error, stack_service_);
    std::unique_ptr<Action> action = delivery_pool_.MakePerformAction(task, std::move(environment));
    // No handler is passed for the job; the receiver is called solely from the task's Execute.
    job_pool_.Perform(*action, nullptr);
  }
  TimeoutService* GetTimeoutService() override { return timeout_service_.get(); }
  ExecutionService& GetExecutionService() override { return execution_service_; }
  StackService& GetStackService() override { return stack_service_; }
  ObserverRegistry& GetObserverRegistry() override { return dispatcher_; }
  SynchronizationCallbackStorage& GetSynchronizationCallbackStorage() override {
    return callback_storage_;
  }
  MetronomeProvider& GetMetronomeProvider() override { return metronomes_; }

 private:
  std::shared_ptr<Job> Run(Work& work, std::shared_ptr<Work> owner, ActionHandler& handler) {
    auto task = std::make_shared<WorkTask>(work, std::move(owner), handler);
    // Set before Perform, since the pool may complete the task before Perform returns. Set
    // afterwards, the self-reference would never be cleared and the task would leak.
    task->Start(task);
    try {
      return work_pool_.Perform(task, *task);
    } catch (...) {
      // A task the pool did not accept gets no Completed call, so the cycle is broken by hand; the
      // local reference keeps the object valid meanwhile.
      task->Start(nullptr);
      throw;
    }
  }

  // Blocks until the action has completed. An error is traced and not returned, so one failed step
  // does not keep the later ones from running.
  static void WaitTraced(Action& action) {
    const Common::Error error = PerformAndWait(action);
    if (error.HasError()) TraceError(1, error);
  }

  // Phase one: no more tracked executions or work; pending time-outs end.
  void ShutDownWork() {
    if (!running_) return;
    running_ = false;
    // Tracked executions end first, while the work pool can still give them threads.
    Detail::ActionAdaptor executions(
        [this](ActionHandler& handler) { return execution_service_.Shutdown(handler); });
    WaitTraced(executions);
    Detail::ActionAdaptor work(
        [this](ActionHandler& handler) { return work_pool_.Shutdown(handler); });
    WaitTraced(work);
    // Only stopped here: the object lives on until phase two, so GetTimeoutService still returns
    // it to work that is winding down.
    timeout_service_->Stop();
  }

  // Phase two: the deliveries still under way end.
  void ShutDownDelivery() {
    if (!live_) return;
    live_ = false;
    timeout_service_.reset();
    job_pool_.HardShutdown();
    Detail::ActionAdaptor delivery(
        [this](ActionHandler& handler) { return delivery_pool_.Shutdown(handler); });
    WaitTraced(delivery);
  }

  bool running_ = true;
  bool live_ = true;
  // The declaration order is a rule: the pools and the time-out service take references to the
  // members above them, which must be constructed earlier and destroyed later.
  SystemThreadPool system_pool_;
  ServiceJobPool job_pool_;
  Detail::CompositeThreadEnvironmentRegistry registry_;
  StackService stack_service_;
  Detail::ServiceEventsDispatcher dispatcher_;
  Detail::ThreadPool work_pool_;
  Detail::ThreadPool delivery_pool_;
  ExecutionServiceImpl execution_service_;
  std::unique_ptr<TimeoutService> timeout_service_;
  TlsSynchronizationCallbackStorage callback_storage_;
  Detail::TwoPhaseMetronomeProvider metronomes_;
};

ThreadPoolService* service = nullptr;

// Both globals are cleared before the delete, so code that runs during the blocking shutdown
// cannot reach a half-destroyed service through them.
void DestroyService() {
  ThreadPoolService* doomed = service;
  Detail::service_callback_storage = nullptr;
  service = nullptr;
  delete doomed;
}

}  // namespace

Service* GetThreadPoolService() {
  static std::once_flag built;
  // If the constructor throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(built, [] {
    // The core pool and the fallback callback storage must outlive the service: made first, they
    // are destroyed after the service's exit handler has run, whose shutdown waits notify the
    // fallback.
    Common::EnsureCoreThreadPool();
    GetCurrentSynchronizationCallbackStorage();
    service = new ThreadPoolService();
    Detail::service_callback_storage = &service->GetSynchronizationCallbackStorage();
    RunAtModuleExit<DestroyService>();
  });
  return service;
}

// Leaves the globals alone and registers no exit handler; the caller's pointer alone decides when
// the shutdown runs.
std::unique_ptr<Service> TEST_MakeThreadPoolService() {
  Common::EnsureCoreThreadPool();
  return std::make_unique<ThreadPoolService>();
}

}  // namespace Async
