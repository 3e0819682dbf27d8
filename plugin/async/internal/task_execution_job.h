// The job that runs one thread task on a thread of its own and tells one handler, exactly once,
// how the run ended; and the lock-free gate that decides whether the run happens or is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/async/internal/job.h"
#include "plugin/async/internal/stack.h"
#include "plugin/async/thread_environment.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/thread_accessor.h"

namespace Async {

// Idle -> performing (Run) or idle -> cancelled (CancelBeforeRun); performing -> cancelled
// (CancelWhileRunning). Each of Run and CancelBeforeRun happens at most once, never both.
class CancellationControl : public Common::NonCopyable {
 public:
  virtual ~CancellationControl() = default;
  // True when this call ran the work.
  bool TryPerform();
  void Cancel();

 protected:
  virtual void Run() = 0;
  virtual void CancelWhileRunning() = 0;
  virtual void CancelBeforeRun() = 0;

 private:
  bool Swap(uint32_t from, uint32_t to);
  std::atomic<uint32_t> state_{0};
};

// The framework's way of starting a plain thread: the core pool, normal priority. It keeps a
// handle of every thread it started, so its destruction returns only once each thread function
// has returned and its thread is back in the core pool.
class SystemThreadPool : public Common::NonCopyable {
 public:
  SystemThreadPool() = default;
  virtual ~SystemThreadPool();
  virtual std::unique_ptr<Common::ThreadAccessor> StartThread(Common::ThreadFunction function,
                                                              void* argument);
  // Returns once every thread started so far has returned.
  void WaitForThreads();

 private:
  Mutex lock_;
  std::vector<std::shared_ptr<Common::ThreadAccessor>> threads_;  // guarded by lock_
};

namespace Detail {

class TaskExecutionJob : public BaseJob, public CancellationControl {
 public:
  TaskExecutionJob(std::shared_ptr<ThreadTask> task, ThreadEnvironmentAccessor& accessor,
                   std::shared_ptr<ThreadEnvironment> environment, ActionHandler& handler,
                   StackService& stack_service);
  ~TaskExecutionJob() override;

  // Keeps `self` until the run has ended (or been found cancelled) and starts the thread. A
  // thread that cannot be started lets `self` go and raises.
  void Start(std::shared_ptr<TaskExecutionJob> self, SystemThreadPool& pool);
  void Cancel() override { CancellationControl::Cancel(); }

 protected:
  void Run() override;
  void CancelWhileRunning() override;
  void CancelBeforeRun() override;
  virtual void ExecuteTask(Stack& stack, ThreadTask& task);

 private:
  static std::int32_t ThreadMain(void* job);
  void ReleaseThread();

  std::shared_ptr<ThreadTask> task_;
  const std::weak_ptr<ThreadTask> task_watch_;
  ThreadEnvironmentAccessor& accessor_;
  const std::shared_ptr<ThreadEnvironment> environment_;
  ActionHandler& handler_;
  StackService& stack_service_;
  const std::shared_ptr<Stack> stack_;
  std::shared_ptr<TaskExecutionJob> self_;
  Mutex thread_lock_;
  std::unique_ptr<Common::ThreadAccessor> thread_;  // guarded by thread_lock_
};

}  // namespace Detail

}  // namespace Async
