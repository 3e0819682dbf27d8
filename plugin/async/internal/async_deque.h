// `AppBackup::Concurrency::Deque<T>`: the blocking double-ended queue under every task queue.
// Producers push at either end and may wait for room below a capacity; consumers take from the
// front and may wait for an item. Shutdown wakes every waiter and returns only once each has
// left. Counting the waiting consumers lets a push tell how many queued items exceed them (the
// overload that drives the hiring of workers).
//
// Thread-safety: every field but the events is guarded by `lock`; no thread waits on an event
// while holding it. The owner (the task queue) calls the `...Locked` operations with the lock
// held and reads the counters under it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup::Concurrency {

namespace Detail {
inline constexpr uint64_t kDequeSiteConstant = 0x2C6E0F5B8A9D1347;
}  // namespace Detail

template <class T>
class Deque {
 public:
  // State bits.
  static constexpr uint32_t SV_RUNNING = 0;
  static constexpr uint32_t SV_NOTIFYING = 1;  // the end of data is being announced to takers
  static constexpr uint32_t SV_NO_MORE_DATA = 2;
  static constexpr uint32_t SV_SHUTTING_DOWN = 4;
  static constexpr uint32_t SV_SHUTDOWN = 8;
  static constexpr uint32_t kStopping = SV_SHUTTING_DOWN | SV_SHUTDOWN;

  // Push options.
  static constexpr uint32_t kPushFront = 1;
  static constexpr uint32_t kNoWait = 2;
  static constexpr uint32_t kIgnoreCapacity = 4;

  static constexpr uint32_t kUnbounded = ~0U;

  struct PushResult {
    bool pushed;
    uint32_t overload;  // queued items beyond the takers already waiting
  };

  explicit Deque(uint32_t capacity) : capacity_(capacity) {
    InitEvent(item_event_, false, false);
    InitEvent(room_event_, false, false);
    InitEvent(leave_event_, false, false);
  }

  ~Deque() {
    std::deque<T> remaining;
    lock_.Lock();
    remaining.swap(Data);
    if (!IsStoppingLocked()) ShutdownLocked();
    lock_.Unlock();
    remaining.clear();
    DestroyEvent(leave_event_);
    DestroyEvent(room_event_);
    DestroyEvent(item_event_);
  }

  Deque(const Deque&) = delete;
  Deque& operator=(const Deque&) = delete;

  PushResult Push(T element, uint32_t options) {
    return Push(std::move(element), options, [](std::size_t) {});
  }
  // `on_pushed(new size)` runs under the lock once the element is in.
  template <class OnPushed>
  PushResult Push(T element, uint32_t options, OnPushed&& on_pushed) {
    lock_.Lock();
    if ((State & SV_NO_MORE_DATA) != 0) {
      lock_.Unlock();
      ThrowExpressionError(TARVO_ERROR_SITE_AT(Detail::kDequeSiteConstant, "PreparePush", 212),
                           "!(State & SV_NO_MORE_DATA)");
    }
    for (;;) {
      if (IsStoppingLocked()) {
        lock_.Unlock();
        return {false, 0};
      }
      if ((options & kIgnoreCapacity) != 0 || Data.size() < capacity_) break;
      if ((options & kNoWait) != 0) {
        const uint32_t overload = OverloadLocked(Data.size());
        lock_.Unlock();
        return {false, overload};
      }
      WaitLocked(room_event_, ReductionWaitersCount);
    }
    if ((options & kPushFront) != 0) {
      Data.push_front(std::move(element));
    } else {
      Data.push_back(std::move(element));
    }
    on_pushed(Data.size());
    if (FreeItemWaitersCount != 0) SetEvent(item_event_);
    if (Data.size() < capacity_ && ReductionWaitersCount != 0) SetEvent(room_event_);
    const uint32_t overload = OverloadLocked(Data.size());
    lock_.Unlock();
    return {true, overload};
  }

  // Takes the front element, waiting up to `milliseconds` (kInfiniteWait: without limit, 0: only
  // what is there). `on_taken(element)` runs under the lock with the element just removed; the
  // element is moved into `out`. False when nothing was taken: stopping, end of data, time-out.
  template <class OnTaken>
  bool Take(T& out, uint32_t milliseconds, OnTaken&& on_taken) {
    lock_.Lock();
    const bool taken = TakeLocked(out, milliseconds, on_taken);
    lock_.Unlock();
    return taken;
  }
  bool Take(T& out, uint32_t milliseconds) {
    return Take(out, milliseconds, [](const T&) {});
  }

  // Lock held on entry and on return.
  template <class OnTaken>
  bool TakeLocked(T& out, uint32_t milliseconds, OnTaken&& on_taken) {
    uint32_t remaining = milliseconds;
    bool timed_out = false;
    for (;;) {
      if (IsStoppingLocked()) return false;
      if (!Data.empty()) {
        out = std::move(Data.front());
        Data.pop_front();
        if (ReductionWaitersCount != 0) SetEvent(room_event_);
        if ((!Data.empty() || (State & SV_NO_MORE_DATA) != 0) && FreeItemWaitersCount != 0) {
          SetEvent(item_event_);
        }
        on_taken(out);
        return true;
      }
      if ((State & SV_NO_MORE_DATA) != 0 && FreeItemWaitersCount >= ReductionWaitersCount) {
        return false;
      }
      if (timed_out || remaining == 0) return false;
      ++FreeItemWaitersCount;
      lock_.Unlock();
      const auto started = std::chrono::steady_clock::now();
      const bool woken = WaitEvent(item_event_, remaining);
      if (remaining != kInfiniteWait) {
        if (!woken) {
          timed_out = true;
        } else {
          const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
          remaining = elapsed >= remaining ? 0 : remaining - static_cast<uint32_t>(elapsed);
          if (remaining == 0) timed_out = true;
        }
      }
      lock_.Lock();
      --FreeItemWaitersCount;
      SignalLeaveIfAwaitedLocked();
    }
  }

  // Lock held on entry and on return: wakes every waiter, waits until each has left, then marks
  // the deque shut down.
  void ShutdownLocked() {
    if ((State & SV_SHUTDOWN) != 0) return;
    State |= SV_SHUTTING_DOWN;
    while ((State & SV_NOTIFYING) != 0) {
      SetEvent(leave_event_);
      YieldLocked();
    }
    WaitForWaitersToLeaveLocked(StopAcquiringWaitersCount, FreeItemWaitersCount, item_event_);
    WaitForWaitersToLeaveLocked(StopPostingWaitersCount, ReductionWaitersCount, room_event_);
    TARVO_SAFE_ASSERT(Data.empty());
    State = (State & ~kStopping) | SV_SHUTDOWN;
  }

  // Lock held: announces that no more data comes, lets the waiting takers leave, waits until the
  // queued items are taken, then shuts down. Used when the owner is destroyed.
  void AnnounceEndAndDrainLocked() {
    bool drain = false;
    if ((State & SV_NO_MORE_DATA) != 0) {
      drain = !IsStoppingLocked();
    } else if (IsStoppingLocked()) {
      State |= SV_NO_MORE_DATA;
    } else {
      State |= SV_NO_MORE_DATA | SV_NOTIFYING;
      while (Data.size() + ReductionWaitersCount < FreeItemWaitersCount && !IsStoppingLocked()) {
        SetEvent(item_event_);
        lock_.Unlock();
        WaitEventInfinite(leave_event_);
        lock_.Lock();
      }
      State &= ~SV_NOTIFYING;
      drain = !IsStoppingLocked();
    }
    while (drain && (!Data.empty() || ReductionWaitersCount != 0)) {
      WaitLocked(room_event_, ReductionWaitersCount);
      if (ReductionWaitersCount != 0) SetEvent(room_event_);
      YieldLocked();
      if (IsStoppingLocked()) break;
    }
    ShutdownLocked();
  }

  // Makes a shut-down (or an empty running) deque usable again; clears the stored error.
  void Restart() {
    Common::Error dropped;
    lock_.Lock();
    if (!((State & SV_SHUTDOWN) != 0 || (State == SV_RUNNING && Data.empty()))) {
      lock_.Unlock();
      ThrowExpressionError(TARVO_ERROR_SITE_AT(Detail::kDequeSiteConstant, "Restart", 330),
                           "((State & SV_SHUTDOWN) != 0) || ((State == SV_RUNNING) && "
                           "Data.empty())");
    }
    TARVO_SAFE_ASSERT(!FreeItemWaitersCount);
    TARVO_SAFE_ASSERT(!ReductionWaitersCount);
    TARVO_SAFE_ASSERT(!StopAcquiringWaitersCount);
    TARVO_SAFE_ASSERT(!StopPostingWaitersCount);
    dropped = std::move(stored_error_);
    stored_error_ = Common::Error();
    State = SV_RUNNING;
    lock_.Unlock();
  }

  std::size_t Size() const {
    lock_.Lock();
    const std::size_t size = Data.size();
    lock_.Unlock();
    return size;
  }

  uint32_t GetState() const {
    lock_.Lock();
    const uint32_t state = State;
    lock_.Unlock();
    return state;
  }

  // Shuts down and takes the waiters along. For the owner and tests.
  void Shutdown() {
    lock_.Lock();
    ShutdownLocked();
    lock_.Unlock();
  }

  SpinLock& lock() const { return lock_; }
  uint32_t capacity() const { return capacity_; }
  bool IsStoppingLocked() const { return (State & kStopping) != 0; }
  // max(min(size, capacity), waiting takers) - waiting takers.
  uint32_t OverloadLocked(std::size_t size) const {
    const uint64_t backlog = std::min<uint64_t>(size, capacity_);
    return static_cast<uint32_t>(std::max<uint64_t>(backlog, FreeItemWaitersCount) -
                                 FreeItemWaitersCount);
  }

  // Guarded by lock().
  std::deque<T> Data;
  uint32_t FreeItemWaitersCount = 0;
  uint32_t ReductionWaitersCount = 0;
  uint32_t StopAcquiringWaitersCount = 0;
  uint32_t StopPostingWaitersCount = 0;
  uint32_t State = SV_RUNNING;

 protected:
  Common::Error& StoredErrorLocked() { return stored_error_; }

 private:
  // Counts itself in `waiters`, waits on `event` with the lock released, and tells a waiting
  // shutdown when it leaves.
  void WaitLocked(Event& event, uint32_t& waiters) {
    ++waiters;
    lock_.Unlock();
    WaitEventInfinite(event);
    lock_.Lock();
    --waiters;
    SignalLeaveIfAwaitedLocked();
  }

  void SignalLeaveIfAwaitedLocked() {
    if ((State & SV_NOTIFYING) != 0 || StopAcquiringWaitersCount != 0 ||
        StopPostingWaitersCount != 0) {
      SetEvent(leave_event_);
    }
  }

  void WaitForWaitersToLeaveLocked(uint32_t& stop_waiters, const uint32_t& waiters,
                                   Event& wake_event) {
    ++stop_waiters;
    while (waiters != 0) {
      SetEvent(wake_event);
      lock_.Unlock();
      WaitEventInfinite(leave_event_);
      lock_.Lock();
    }
    --stop_waiters;
    while (stop_waiters != 0) {
      SetEvent(leave_event_);
      YieldLocked();
    }
  }

  void YieldLocked() {
    lock_.Unlock();
    std::this_thread::yield();
    lock_.Lock();
  }

  const uint32_t capacity_;
  mutable SpinLock lock_;
  Event item_event_;
  Event room_event_;
  Event leave_event_;
  Common::Error stored_error_;
};

}  // namespace AppBackup::Concurrency
