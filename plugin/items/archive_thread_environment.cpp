/*
 * Captures the calling thread's environment and hands it to new threads or workflow workers. One
 * shared accessor serves both routes: a workflow keeps it in its settings and captures later,
 * while a single thread is given an environment captured on the spot.
 */
#include "plugin/items/archive_thread_environment.h"

#include <mutex>
#include <utility>
#include <vector>

#include "plugin/async/service.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup {

ArchiveThreadEnvironmentAccessor::ArchiveThreadEnvironmentAccessor(
    std::unique_ptr<Async::ThreadEnvironmentAccessor> inner)
    : inner_(std::move(inner)) {}

std::shared_ptr<Async::ThreadEnvironment> ArchiveThreadEnvironmentAccessor::Capture() {
  std::shared_ptr<Async::ThreadEnvironment> context = inner_->Capture();
  Async::Service* service = Async::GetThreadPoolService();
  // Without a pool service there are no registered environments to add, so the operational context
  // is used alone.
  if (service == nullptr) return context;
  // The context was captured first but goes last, since the order of this list is the order of
  // applying.
  std::vector<std::shared_ptr<Async::ThreadEnvironment>> members{
      service->CaptureThreadEnvironment(), std::move(context)};
  return std::make_shared<Async::Detail::CompositeThreadEnvironment>(std::move(members));
}

std::shared_ptr<ArchiveThreadEnvironmentAccessor> GetArchiveThreadEnvironmentAccessor() {
  // A failed creation leaves nothing behind, so the next call tries again.
  static Mutex lock;
  static std::shared_ptr<ArchiveThreadEnvironmentAccessor> instance;
  // Held through the creation too, so two first callers cannot each make an accessor.
  std::lock_guard guard(lock);
  if (instance == nullptr) {
    instance = std::make_shared<ArchiveThreadEnvironmentAccessor>(
        Async::CreateOperationalContextEnvironmentAccessor());
  }
  return instance;
}

Concurrency::TaskWorkflowSettings AttachArchiveThreadEnvironment(
    const Concurrency::TaskWorkflowSettings& settings) {
  Concurrency::TaskWorkflowSettings attached = settings;
  attached.environment_accessor = GetArchiveThreadEnvironmentAccessor();
  return attached;
}

std::unique_ptr<Common::ThreadAccessor> CreateArchiveThread(Common::ThreadFunction function,
                                                            void* argument, std::int32_t priority) {
  // Must run here, on the calling thread; inside the new thread it would capture that thread's own
  // state instead.
  std::shared_ptr<Async::ThreadEnvironment> environment =
      GetArchiveThreadEnvironmentAccessor()->Capture();
  return Async::StartThreadWithEnvironment(function, argument, priority, std::move(environment));
}

}  // namespace AppBackup
