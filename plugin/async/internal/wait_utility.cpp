/*
 * Counts the waiting threads and holds them on a manual-reset event; Wait leaves without retaking
 * the lock, so ReleaseAll can spin while its caller still holds it.
 */
#include "plugin/async/internal/wait_utility.h"

#include <thread>

#include "plugin/foundation/errors/error.h"

namespace AppBackup::Concurrency::Detail {

namespace {
constexpr uint64_t kSiteConstant = 0x3A9F61C2E8B70D45;
}  // namespace

WaitUtility::WaitUtility() { InitEvent(event_, true, true); }

WaitUtility::~WaitUtility() { DestroyEvent(event_); }

void WaitUtility::Wait(Mutex& lock) {
  // Counted before the unlock, so a ReleaseAll that takes the lock next already sees this waiter.
  if (WaitersCount.fetch_add(1) + 1 == 1) ResetEvent(event_);
  lock.Unlock();
  if (WaitersCount.load() <= 0) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "Wait", 38), "WaitersCount > 0");
  }
  WaitEventInfinite(event_);
  WaitersCount.fetch_sub(1);
}

void WaitUtility::ReleaseAll() {
  while (WaitersCount.load() != 0) {
    SetEvent(event_);
    std::this_thread::yield();
  }
}

}  // namespace AppBackup::Concurrency::Detail
