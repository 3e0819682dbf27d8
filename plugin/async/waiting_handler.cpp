/*
 * Lets synchronous code block until an action completes, and keeps the per-thread chain of
 * callbacks that are told before it blocks. Wait notifies the chain and then sleeps on an event
 * that Completed sets after storing the result. The top of the chain lies under a thread-local
 * key; Push and Pop carry the suppression level from one top to the next, and a level that falls
 * to 0 or below releases what was held back.
 */
#include "plugin/async/waiting_handler.h"

#include <mutex>

#include "plugin/async/internal/job_control.h"
#include "plugin/foundation/threads/tls.h"

namespace Async {

namespace Detail {
// Set by the thread pool service while it exists.
SynchronizationCallbackStorage* service_callback_storage = nullptr;
}  // namespace Detail

namespace {

// Walks down from `callback`, which has just been counted, as a blocking notification does.
void Deliver(SynchronizationCallback* callback, int32_t value) {
  for (;;) {
    if (callback->OnBlocking(value)) return;
    callback = callback->GetPrevious();
    if (callback == nullptr) return;
    // Counted before the level is tested, so that a suppressed callback remembers the hit for
    // later; the walk ends there.
    ++callback->hits;
    if (callback->level > 0) return;
  }
}

// Delivers held-back hits when suppression ends. With level 2, hits 3 and delta -2, the level
// becomes 0, hits becomes 4 and one notification with value 0 goes out, however many were missed.
void AdjustLevel(SynchronizationCallback* callback, int32_t delta) {
  const int32_t before = callback->level;
  callback->level += delta;
  if (before > 0 && callback->level <= 0 && callback->hits != 0) {
    ++callback->hits;
    Deliver(callback, 0);
  }
}

}  // namespace

// The second argument of InitEvent asks for manual reset, hence the negation.
WaitingHandler::WaitingHandler(bool auto_reset) { InitEvent(event_, !auto_reset, false); }

WaitingHandler::~WaitingHandler() { DestroyEvent(event_); }

void WaitingHandler::Completed(const Common::Error& error) {
  {
    std::lock_guard guard(lock_);
    result_ = error;
  }
  // Set only after the result is stored, so a woken waiter cannot read an older one.
  SetEvent(event_);
}

Common::Error WaitingHandler::Wait(int32_t value) {
  // Has to come before the wait, while this thread can still run the callbacks.
  GetCurrentSynchronizationCallbackStorage().NotifyBlocking(value);
  WaitEventInfinite(event_);
  std::lock_guard guard(lock_);
  return result_;
}

// The handler lives on this stack, so the function must not return before the completion. An
// action that completes inside Perform is no problem: the event stays set until Wait.
Common::Error PerformAndWait(Action& action) {
  JobControl control;
  WaitingHandler waiting(true);
  control.Perform(action, waiting, nullptr);
  return waiting.Wait(0);
}

TlsSynchronizationCallbackStorage::TlsSynchronizationCallbackStorage()
    : key_(Common::Tls::Allocate(nullptr)) {}

TlsSynchronizationCallbackStorage::~TlsSynchronizationCallbackStorage() {
  if (key_ != Common::Tls::OUT_OF_INDEXES) Common::Tls::Free(key_);
}

SynchronizationCallback* TlsSynchronizationCallbackStorage::GetCurrent() {
  return static_cast<SynchronizationCallback*>(Common::Tls::GetValue(key_));
}

void TlsSynchronizationCallbackStorage::SetCurrent(SynchronizationCallback* callback) {
  Common::Tls::SetValue(key_, callback);
}

void TlsSynchronizationCallbackStorage::Push(SynchronizationCallback* callback) {
  SynchronizationCallback* top = GetCurrent();
  // A new callback inherits the suppression of the current top: pushed with level 0 onto level 1,
  // it starts at 1.
  if (top != nullptr) AdjustLevel(callback, top->level);
  callback->SetPrevious(top);
  SetCurrent(callback);
}

SynchronizationCallback* TlsSynchronizationCallbackStorage::Pop() {
  SynchronizationCallback* top = GetCurrent();
  if (top == nullptr) return nullptr;
  SynchronizationCallback* previous = top->GetPrevious();
  // The difference gives previous exactly the level of the popped top: from 2 with a top at 0, the
  // delta is -2. Hits held back by previous are delivered here, while the popped callback is still
  // the current one.
  if (previous != nullptr) AdjustLevel(previous, top->level - previous->level);
  SetCurrent(previous);
  return top;
}

void TlsSynchronizationCallbackStorage::NotifyBlocking(int32_t value) {
  SynchronizationCallback* callback = GetCurrent();
  if (callback == nullptr) return;
  // Counted even when suppressed; AdjustLevel relies on a nonzero count to know that something was
  // missed.
  ++callback->hits;
  if (callback->level > 0) return;
  Deliver(callback, value);
}

SynchronizationCallbackStorage& GetCurrentSynchronizationCallbackStorage() {
  // The fallback when no service exists, or while it is destroyed; GetThreadPoolService makes it
  // before arranging the service's destruction, so that it is destroyed after.
  static TlsSynchronizationCallbackStorage fallback;
  // Read on each call, so the storage in use changes as soon as a service appears or goes.
  SynchronizationCallbackStorage* service = Detail::service_callback_storage;
  return service != nullptr ? *service : fallback;
}

}  // namespace Async
