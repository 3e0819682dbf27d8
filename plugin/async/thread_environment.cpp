/*
 * Captures per-thread state on one thread and installs it on another. A registry asks each of its
 * accessors for an environment and bundles the results into a composite, which passes every
 * operation on to its members. The accessor defined here handles the host's operational context.
 * StartThreadWithEnvironment packs an environment and the work into a heap record, which the new
 * thread takes over, and a scope object keeps the environment in place while the work runs.
 */
#include "plugin/async/thread_environment.h"

#include <new>
#include <optional>

#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/operational_context_copy.h"
#include "plugin/async/internal/thread_environment_scope.h"
#include "plugin/async/service.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/core_thread_pool.h"
#include "plugin/foundation/threads/operational_context.h"

namespace Async {

namespace Detail {

void CompositeThreadEnvironment::Apply() {
  for (const auto& member : members_) member->Apply();
}

void CompositeThreadEnvironment::Clear() {
  for (const auto& member : members_) member->Clear();
}

void CompositeThreadEnvironment::Restore() {
  for (const auto& member : members_) member->Restore();
}

std::shared_ptr<ThreadEnvironment> CompositeThreadEnvironment::Clone() {
  std::vector<std::shared_ptr<ThreadEnvironment>> clones;
  clones.reserve(members_.size());
  for (const auto& member : members_) clones.push_back(member->Clone());
  return std::make_shared<CompositeThreadEnvironment>(std::move(clones));
}

void CompositeThreadEnvironmentRegistry::Register(
    std::unique_ptr<ThreadEnvironmentAccessor> accessor) {
  accessors_.push_back(std::move(accessor));
}

// Has to run on the thread whose state is wanted, since each accessor reads the calling thread.
// The members keep the order of registration.
std::shared_ptr<ThreadEnvironment> CompositeThreadEnvironmentRegistry::Capture() {
  std::vector<std::shared_ptr<ThreadEnvironment>> members;
  members.reserve(accessors_.size());
  for (const auto& accessor : accessors_) members.push_back(accessor->Capture());
  return std::make_shared<CompositeThreadEnvironment>(std::move(members));
}

namespace {

// Holds two views of one context: Apply installs the data copy, which this object shares in
// owning, while Restore puts back the original object by its raw pointer.
class OperationalContextEnvironment : public ThreadEnvironment {
 public:
  OperationalContextEnvironment(Core::OperationalContext* captured,
                                std::shared_ptr<Core::DataOnlyOperationalContext> copy)
      : captured_(captured), copy_(std::move(copy)) {}

  // An empty copy installs no context at all.
  void Apply() override { Core::GetOperationalContextAccessor().SetContext(copy_.get()); }
  void Clear() override { Core::GetOperationalContextAccessor().SetContext(nullptr); }
  // The very context object that was current on the capturing thread.
  void Restore() override { Core::GetOperationalContextAccessor().SetContext(captured_); }
  std::shared_ptr<ThreadEnvironment> Clone() override {
    // The clone shares the same copy and does not duplicate its data.
    return std::make_shared<OperationalContextEnvironment>(captured_, copy_);
  }

 private:
  // Restore installs this pointer as it is, so the context must still exist at that time.
  Core::OperationalContext* const captured_;  // not owned
  const std::shared_ptr<Core::DataOnlyOperationalContext> copy_;
};

class OperationalContextEnvironmentAccessor : public ThreadEnvironmentAccessor {
 public:
  std::shared_ptr<ThreadEnvironment> Capture() override {
    Core::OperationalContextAccessorImpl accessor;
    Core::OperationalContext* captured = accessor.GetContext();
    std::shared_ptr<Core::DataOnlyOperationalContext> copy;
    // A thread without a context, or a context that returns no data, leaves the copy empty.
    if (captured != nullptr) {
      if (auto data = captured->GetData()) {
        copy = std::make_shared<Core::DataOnlyOperationalContext>(std::move(data));
      }
    }
    return std::make_shared<OperationalContextEnvironment>(captured, std::move(copy));
  }
};

}  // namespace

}  // namespace Detail

std::unique_ptr<ThreadEnvironmentAccessor> CreateOperationalContextEnvironmentAccessor() {
  return std::make_unique<Detail::OperationalContextEnvironmentAccessor>();
}

namespace {

constexpr uint64_t kSiteConstant = 0x48C2A1F07D39B65E;

struct ThreadStartRecord {
  std::shared_ptr<ThreadEnvironment> environment;
  Common::ThreadFunction function;
  void* argument;
  ThreadEnvironmentAccessor* accessor;
};

std::int32_t RunWithEnvironment(void* raw) {
  // Takes ownership first, so the record is freed however this function ends.
  std::unique_ptr<ThreadStartRecord> record(static_cast<ThreadStartRecord*>(raw));
  // Declared outside the try block so that it lasts through the call to the function, and after
  // the record so that it is destroyed while the record still exists.
  std::optional<ThreadEnvironmentScope> scope;
  try {
    scope.emplace(record->accessor, std::move(record->environment),
                  ThreadEnvironmentScope::kFreshThread);
  } catch (...) {
    // Nobody is left to hear of it; the work runs without the environment rather than not at
    // all (a worker that never ran would be waited for by its pool for ever).
    TraceError(1, AppBackup::Concurrency::Detail::ErrorFromAnyException(
                      TARVO_ERROR_SITE_AT(kSiteConstant, "ThreadEntry", 141), "ThreadEnvironment"));
  }
  return record->function(record->argument);
}

}  // namespace

std::unique_ptr<Common::ThreadAccessor> StartThreadWithEnvironment(
    Common::ThreadFunction function, void* argument, int32_t priority,
    std::shared_ptr<ThreadEnvironment> environment) {
  ThreadEnvironmentAccessor& accessor = GetThreadPoolService()->GetThreadEnvironmentAccessor();
  auto record = std::make_unique<ThreadStartRecord>();
  // The capture happens here, on the calling thread; in the new thread it would read that thread's
  // own state.
  record->environment = environment ? std::move(environment) : accessor.Capture();
  record->function = function;
  record->argument = argument;
  record->accessor = &accessor;
  // The record is released only after the thread has been created, so a throw here still frees it.
  // The new thread may already have deleted it by the time this call returns, so it must not be
  // read afterwards; release only gives up the pointer.
  auto thread = Common::CreateImpersonatedThread(RunWithEnvironment, record.get(), priority);
  record.release();  // the new thread owns it now
  return thread;
}

}  // namespace Async
