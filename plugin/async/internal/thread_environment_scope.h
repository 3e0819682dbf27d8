// Installs a captured thread environment on the current thread for the lifetime of a scope.
// Mode 0 captures the thread's own environment on entry and restores it on exit; mode 1 does
// neither (the first environment of a freshly started thread). A null environment makes the
// scope do nothing. Must be destroyed on the thread that made it; a failure to install reaches
// the constructor's caller, failures on exit are traced.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/thread_environment.h"
#include "plugin/foundation/system/non_copyable.h"

namespace Async {

class ThreadEnvironmentScope : public Common::NonCopyable {
 public:
  static constexpr int32_t kCaptureAndRestore = 0;
  static constexpr int32_t kFreshThread = 1;

  ThreadEnvironmentScope(ThreadEnvironmentAccessor* accessor,
                         std::shared_ptr<ThreadEnvironment> environment,
                         int32_t mode = kCaptureAndRestore);
  virtual ~ThreadEnvironmentScope();

 private:
  ThreadEnvironmentAccessor* accessor_;
  std::shared_ptr<ThreadEnvironment> environment_;
  std::shared_ptr<ThreadEnvironment> previous_;
  int32_t mode_;
};

}  // namespace Async
