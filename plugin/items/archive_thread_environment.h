// Threads of the archive stack run with the host's operational context of the thread that asked
// for them, and with the environments registered with the thread pool service.
//
// `GetArchiveThreadEnvironmentAccessor` hands out the one process-wide accessor (made on first
// use, kept until exit); `AttachArchiveThreadEnvironment` makes a workflow's workers use it;
// `CreateArchiveThread` starts one thread with it. Any thread may call these at any time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/task_workflow.h"
#include "plugin/async/thread_environment.h"
#include "plugin/foundation/threads/thread_accessor.h"

namespace AppBackup {

class ArchiveThreadEnvironmentAccessor : public Async::ThreadEnvironmentAccessor {
 public:
  explicit ArchiveThreadEnvironmentAccessor(
      std::unique_ptr<Async::ThreadEnvironmentAccessor> inner);
  // A new environment of the calling thread: the service's registered environments first, then
  // the operational context; applied and cleared in that order.
  std::shared_ptr<Async::ThreadEnvironment> Capture() override;

 private:
  const std::unique_ptr<Async::ThreadEnvironmentAccessor> inner_;
};

std::shared_ptr<ArchiveThreadEnvironmentAccessor> GetArchiveThreadEnvironmentAccessor();

// A copy of `settings` whose accessor is the process-wide one; the workers pool captures it once,
// when it is built, so its workers run with the building thread's context.
Concurrency::TaskWorkflowSettings AttachArchiveThreadEnvironment(
    const Concurrency::TaskWorkflowSettings& settings);

// Starts `function(argument)` with the calling thread's environment, captured before the thread
// starts. Raises the thread pool's error (code 7) when no thread can be had.
std::unique_ptr<Common::ThreadAccessor> CreateArchiveThread(Common::ThreadFunction function,
                                                            void* argument, std::int32_t priority);

}  // namespace AppBackup
