// The job framework's root: the process-wide thread pool service, built on first use and shut
// down in two phases when the plug-in is unloaded (blocking the unloading thread until its pools
// have stopped). It owns the work and delivery pools, the execution service, a job pool for
// deliveries, the registry of thread-environment accessors, the stack service, the service-events
// dispatcher, the system thread pool, the time-out service, the synchronization-callback storage
// and the metronome provider. Callers hold plain references to it and its members.
#pragma once

#include <memory>

#include "plugin/async/internal/job.h"
#include "plugin/async/internal/metronome.h"
#include "plugin/async/internal/stack.h"
#include "plugin/async/internal/timeout_service.h"
#include "plugin/async/thread_environment.h"
#include "plugin/async/waiting_handler.h"
#include "plugin/foundation/system/non_copyable.h"

namespace Async {

// Work run by PerformWork on a thread of the work pool.
class Work : public Common::NonCopyable {
 public:
  virtual ~Work() = default;
  virtual Common::Error Execute() = 0;
  virtual void Cancel() = 0;
};

class ExecutionService : public Common::NonCopyable {
 public:
  virtual ~ExecutionService() = default;
  // Performs the action at once on the calling thread, tracked until it completes; returns the
  // action's own job. Refused (0xf90004 -> 0xf90017) once the service is shutting down.
  virtual std::shared_ptr<Job> PerformTracked(std::shared_ptr<Action> action,
                                              std::shared_ptr<ActionHandler> handler) = 0;
  // Runs the action later on a thread of the work pool; the handler hears of it once the action
  // has completed and the pool has finished with it.
  virtual std::shared_ptr<Job> Schedule(std::unique_ptr<Action> action, ActionHandler& handler) = 0;
  // An action that, when performed, schedules `action`.
  virtual std::unique_ptr<Action> MakeDetached(std::shared_ptr<Action> action) = 0;
};

class Service : public Common::NonCopyable {
 public:
  virtual ~Service() = default;
  virtual std::shared_ptr<Job> PerformWork(Work& work, ActionHandler& handler) = 0;
  virtual std::shared_ptr<Job> PerformSharedWork(std::shared_ptr<Work> work,
                                                 ActionHandler& handler) = 0;
  virtual void RegisterThreadEnvironmentAccessor(
      std::unique_ptr<ThreadEnvironmentAccessor> accessor) = 0;
  virtual std::shared_ptr<ThreadEnvironment> CaptureThreadEnvironment() = 0;
  virtual ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() = 0;
  // Calls the handler later, on a delivery thread, under `environment`.
  virtual void DeliverCompletion(ActionHandler& handler, const Common::Error& error,
                                 std::shared_ptr<ThreadEnvironment> environment) = 0;
  // Null once the service has begun its second shutdown phase.
  virtual TimeoutService* GetTimeoutService() = 0;
  virtual ExecutionService& GetExecutionService() = 0;
  virtual StackService& GetStackService() = 0;
  virtual ObserverRegistry& GetObserverRegistry() = 0;
  virtual SynchronizationCallbackStorage& GetSynchronizationCallbackStorage() = 0;
  virtual MetronomeProvider& GetMetronomeProvider() = 0;
};

// Never null; built once, whatever number of threads race for it.
Service* GetThreadPoolService();

// A service of its own, for tests of the shutdown: destroying it runs both phases.
std::unique_ptr<Service> TEST_MakeThreadPoolService();

}  // namespace Async
