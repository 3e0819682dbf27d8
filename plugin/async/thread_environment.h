// Thread environments: per-thread state (above all the host's operational context) captured on
// one thread, carried to another and installed there for the duration of a piece of work.
//
// Environments do not change after they are made, so one may be applied on several threads at
// once. Capture runs on the thread whose state it reads; Apply, Clear and Restore act on the
// calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/foundation/system/non_copyable.h"
#include "plugin/foundation/threads/thread_accessor.h"

namespace Async {

class ThreadEnvironment : public Common::NonCopyable {
 public:
  virtual ~ThreadEnvironment() = default;
  // Installs this environment on the calling thread.
  virtual void Apply() = 0;
  // Removes what Apply installed.
  virtual void Clear() = 0;
  // Puts back the state this environment was captured from.
  virtual void Restore() = 0;
  virtual std::shared_ptr<ThreadEnvironment> Clone() = 0;
};

class ThreadEnvironmentAccessor : public Common::NonCopyable {
 public:
  virtual ~ThreadEnvironmentAccessor() = default;
  // The calling thread's current state.
  virtual std::shared_ptr<ThreadEnvironment> Capture() = 0;
};

class ThreadEnvironmentRegistry : public Common::NonCopyable {
 public:
  virtual ~ThreadEnvironmentRegistry() = default;
  virtual void Register(std::unique_ptr<ThreadEnvironmentAccessor> accessor) = 0;
};

namespace Detail {

// Members act in registration order for all three operations.
class CompositeThreadEnvironment : public ThreadEnvironment {
 public:
  explicit CompositeThreadEnvironment(std::vector<std::shared_ptr<ThreadEnvironment>> members)
      : members_(std::move(members)) {}
  void Apply() override;
  void Clear() override;
  void Restore() override;
  std::shared_ptr<ThreadEnvironment> Clone() override;

 private:
  const std::vector<std::shared_ptr<ThreadEnvironment>> members_;
};

// Captures every registered accessor at once. Registration takes no lock: all of it happens
// before the registry is captured from several threads. Nothing is ever removed.
class CompositeThreadEnvironmentRegistry : public ThreadEnvironmentRegistry,
                                           public ThreadEnvironmentAccessor {
 public:
  void Register(std::unique_ptr<ThreadEnvironmentAccessor> accessor) override;
  std::shared_ptr<ThreadEnvironment> Capture() override;

 private:
  std::vector<std::shared_ptr<ThreadEnvironmentAccessor>> accessors_;
};

}  // namespace Detail

// The accessor of the host's operational context: a captured environment installs a read-only
// copy of the capturing thread's context and restores the context object itself.
std::unique_ptr<ThreadEnvironmentAccessor> CreateOperationalContextEnvironmentAccessor();

// Starts a core-pool thread that runs `function(argument)` with `environment` installed (empty:
// the calling thread's, captured through the service's accessor) and returns its handle. The
// environment is cleared when the function returns or raises. Throws Common::Error code 7 when
// no thread can be started.
std::unique_ptr<Common::ThreadAccessor> StartThreadWithEnvironment(
    Common::ThreadFunction function, void* argument, int32_t priority,
    std::shared_ptr<ThreadEnvironment> environment);

}  // namespace Async
