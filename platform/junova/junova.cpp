#include "platform/junova/junova.h"

#include <atomic>

namespace {

thread_local Core::OperationalContext* current_context = nullptr;
std::atomic<bool> failing{false};

}  // namespace

extern "C" {

bool GetOperationalContext(Core::OperationalContext** context, int32_t) {
  // A thread that never got a context is reported as a failure, like the host does.
  if (failing.load() || context == nullptr || current_context == nullptr) return false;
  *context = current_context;
  return true;
}

bool SetOperationalContext(Core::OperationalContext* context, int32_t) {
  if (failing.load()) return false;
  current_context = context;
  return true;
}

}  // extern "C"

namespace junova {

void SetFailing(bool value) { failing.store(value); }

}  // namespace junova

namespace junova {

TestOperationalContext::TestOperationalContext(Values values,
                                               std::shared_ptr<Core::OperationalContextData> data)
    : values_(std::move(values)),
      user_(values_.user_name, values_.user_id),
      data_(std::move(data)) {}

}  // namespace junova
