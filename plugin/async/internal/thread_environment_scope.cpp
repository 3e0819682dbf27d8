/*
 * Swaps a captured environment onto the current thread in the constructor and undoes the swap in
 * the destructor. With a null environment both return at once, so the accessor is never used and
 * may then be null.
 */
#include "plugin/async/internal/thread_environment_scope.h"

#include "plugin/async/internal/exception_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace Async {

namespace {
constexpr uint64_t kSiteConstant = 0x1D5B7E93A40C6F21;
}  // namespace

ThreadEnvironmentScope::ThreadEnvironmentScope(ThreadEnvironmentAccessor* accessor,
                                               std::shared_ptr<ThreadEnvironment> environment,
                                               int32_t mode)
    : accessor_(accessor), environment_(std::move(environment)), mode_(mode) {
  if (!environment_) return;
  // Must come before Apply, since a later capture would pick up the environment being installed.
  if (mode_ == kCaptureAndRestore) previous_ = accessor_->Capture();
  environment_->Apply();
}

ThreadEnvironmentScope::~ThreadEnvironmentScope() {
  if (!environment_) return;
  // Runs on clean-up paths: a failure leaves the thread as it is and is only traced.
  try {
    environment_->Clear();
    // The installed environment is cleared before the old one returns; with kFreshThread,
    // previous_ stays null and must not be used.
    if (mode_ == kCaptureAndRestore) previous_->Restore();
  } catch (const Common::Error& error) {
    TraceErrorAsDebug(error);
  } catch (...) {
    TraceErrorAsDebug(AppBackup::Concurrency::Detail::ErrorFromAnyException(
        TARVO_ERROR_SITE_AT(kSiteConstant, "~ThreadEnvironmentScope", 40), "ThreadEnvironment"));
  }
}

}  // namespace Async
