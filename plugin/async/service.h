// The process-wide thread pool service of the job framework, built on first use. So far it holds
// the registry of thread-environment accessors: every thread the framework starts captures the
// registered accessors on the starting thread and installs the result on the new one.
// Thread-safety: GetThreadPoolService may be raced; accessors are registered before threads
// capture through them.
#pragma once

#include <memory>

#include "plugin/async/thread_environment.h"
#include "plugin/foundation/system/non_copyable.h"

namespace Async {

class Service : public Common::NonCopyable {
 public:
  virtual ~Service() = default;
  virtual void RegisterThreadEnvironmentAccessor(
      std::unique_ptr<ThreadEnvironmentAccessor> accessor) = 0;
  virtual std::shared_ptr<ThreadEnvironment> CaptureThreadEnvironment() = 0;
  virtual ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() = 0;
};

// Never null; the service lives until the plug-in is unloaded.
Service* GetThreadPoolService();

}  // namespace Async
