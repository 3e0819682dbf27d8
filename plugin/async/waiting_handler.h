// Synchronous waiting in the job framework. A `WaitingHandler` is the completion handler with
// which synchronous code performs an action and blocks until it completes; before blocking, the
// thread's synchronization callbacks are told (none exist in this system). `PerformAndWait` is
// the one way to do so: it must not run on a thread that the awaited operation needs.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/async/internal/job.h"
#include "plugin/foundation/system/non_copyable.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"

namespace Async {

class WaitingHandler : public ActionHandler {
 public:
  explicit WaitingHandler(bool auto_reset = true);
  ~WaitingHandler() override;
  // Stores a copy of the error (replacing an earlier one) and sets the event.
  void Completed(const Common::Error& error) override;
  // Tells the synchronization callbacks, waits without limit and returns the stored result.
  Common::Error Wait(int32_t value = 0);

 private:
  Event event_;
  Mutex lock_;  // orders the result's store before the waiter's read
  Common::Error result_;
};

// Performs the action through a fresh job control and waits for its completion.
Common::Error PerformAndWait(Action& action);

// A callback told when its thread is about to block in a waiting handler. Level above 0:
// suppressed (its hits are counted and delivered once when the level drops).
class SynchronizationCallback {
 public:
  virtual ~SynchronizationCallback() = default;
  virtual SynchronizationCallback* GetPrevious() { return previous_; }
  virtual void SetPrevious(SynchronizationCallback* previous) { previous_ = previous; }
  // True when the notification was handled.
  virtual bool OnBlocking(int32_t value) = 0;

  int32_t level = 0;
  int32_t hits = 0;

 private:
  SynchronizationCallback* previous_ = nullptr;
};

class SynchronizationCallbackStorage : public Common::NonCopyable {
 public:
  virtual ~SynchronizationCallbackStorage() = default;
  virtual SynchronizationCallback* GetCurrent() = 0;
  virtual void Push(SynchronizationCallback* callback) = 0;
  virtual SynchronizationCallback* Pop() = 0;
  virtual void NotifyBlocking(int32_t value) = 0;
};

// A per-thread chain kept under a thread-local key of its own.
class TlsSynchronizationCallbackStorage : public SynchronizationCallbackStorage {
 public:
  TlsSynchronizationCallbackStorage();
  ~TlsSynchronizationCallbackStorage() override;
  SynchronizationCallback* GetCurrent() override;
  void Push(SynchronizationCallback* callback) override;
  SynchronizationCallback* Pop() override;
  void NotifyBlocking(int32_t value) override;

 private:
  void SetCurrent(SynchronizationCallback* callback);
  int32_t key_;
};

// The storage of the thread pool service, or the process-wide default one when there is none.
SynchronizationCallbackStorage& GetCurrentSynchronizationCallbackStorage();

}  // namespace Async
