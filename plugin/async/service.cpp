#include "plugin/async/service.h"

#include <mutex>

#include "plugin/foundation/system/module_exit.h"

namespace Async {

namespace {

class ThreadPoolService : public Service {
 public:
  void RegisterThreadEnvironmentAccessor(
      std::unique_ptr<ThreadEnvironmentAccessor> accessor) override {
    registry_.Register(std::move(accessor));
  }
  std::shared_ptr<ThreadEnvironment> CaptureThreadEnvironment() override {
    return registry_.Capture();
  }
  ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() override { return registry_; }

 private:
  Detail::CompositeThreadEnvironmentRegistry registry_;
};

ThreadPoolService* service = nullptr;

void DestroyService() {
  delete service;
  service = nullptr;
}

}  // namespace

Service* GetThreadPoolService() {
  static std::once_flag built;
  std::call_once(built, [] {
    service = new ThreadPoolService();
    RunAtModuleExit<DestroyService>();
  });
  return service;
}

}  // namespace Async
