/*
 * Builds events from POSIX mutexes and condition variables. A wait that finds the event clear puts
 * an EventWaiter on the event's list and sleeps on that waiter's own condition; SetEvent walks the
 * list and marks waiters with the event's address. The mark is written under the waiter's mutex
 * and decides the outcome, so a set and a time-out cannot both claim one wait. SetEvent locks the
 * event first and then a waiter, while a wait holds only one of the two at a time.
 */
#include "plugin/foundation/threads/event.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/internal/monotonic_condition.h"

namespace {

// Differs from null and from the address of a real event, so a timed-out waiter cannot be taken
// for a waiting or a released one.
Event* const kTimedOut = reinterpret_cast<Event*>(~std::uintptr_t{0});

void InitRecursiveMutex(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// Carries whole seconds out of the nanoseconds, as a timed wait rejects a tv_nsec of 1000000000 or
// more. For 1500 ms at tv_nsec 700000000, nanos is 1200000000, so 1 + 1 seconds are added and
// tv_nsec becomes 200000000.
timespec DeadlineAfter(std::uint32_t milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr long kNanosPerSecond = 1000000000L;
  long nanos = now.tv_nsec + static_cast<long>(milliseconds % 1000) * 1000000L;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanos / kNanosPerSecond;
  deadline.tv_nsec = nanos % kNanosPerSecond;
  return deadline;
}

}  // namespace

// Lives on the waiting thread's stack while it waits.
struct EventWaiter {
  pthread_cond_t condition;
  pthread_mutex_t mutex;
  // Null while waiting, the event that released the wait, or kTimedOut.
  Event* signalled_by = nullptr;

  EventWaiter() {
    Common::Internal::InitMonotonicCondition(condition);
    InitRecursiveMutex(mutex);
  }
  ~EventWaiter() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
  }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;
};

void InitEvent(Event& event, bool manual_reset, bool initially_set) {
  InitRecursiveMutex(event.mutex_);
  event.waiters_ = nullptr;
  event.manual_reset_ = manual_reset;
  event.state_ = initially_set;
}

// No thread may be waiting on the event or use it afterwards, as its list and mutex go here.
void DestroyEvent(Event& event) {
  pthread_mutex_lock(&event.mutex_);
  if (event.waiters_ != nullptr && !event.waiters_->empty()) {
    SafeAssertFailed(
        "EVENT_DATA.Waiters->empty() || !\"Destroying Event which is being Wait()'ed for\"",
        "event_unix", 191);
  }
  delete event.waiters_;
  event.waiters_ = nullptr;
  pthread_mutex_unlock(&event.mutex_);
  pthread_mutex_destroy(&event.mutex_);
}

int SetEvent(Event& event) {
  pthread_mutex_lock(&event.mutex_);
  if (!event.state_) {
    event.state_ = true;
    if (event.waiters_ != nullptr) {
      for (EventWaiter* waiter : *event.waiters_) {
        if (waiter == nullptr) {
          SafeAssertFailed("waiter", "event_unix", 213);
          continue;
        }
        pthread_mutex_lock(&waiter->mutex);
        bool stop = false;
        // A waiter marked earlier, by a set or by its time-out, stays listed until its own thread
        // removes it. Skipping it passes an automatic set on to the next waiter, or leaves the
        // event set when there is none.
        if (waiter->signalled_by == nullptr) {
          waiter->signalled_by = &event;
          pthread_cond_signal(&waiter->condition);
          if (!event.manual_reset_) {
            event.state_ = false;
            stop = true;
          }
        }
        pthread_mutex_unlock(&waiter->mutex);
        if (stop) break;
      }
    }
  }
  return pthread_mutex_unlock(&event.mutex_);
}

void ResetEvent(Event& event) {
  pthread_mutex_lock(&event.mutex_);
  event.state_ = false;
  pthread_mutex_unlock(&event.mutex_);
}

bool WaitEvent(Event& event, std::uint32_t milliseconds) {
  EventWaiter waiter;
  pthread_mutex_lock(&event.mutex_);
  if (event.state_) {
    // A manual-reset event stays set; an automatic one is used up by this wait.
    event.state_ = event.manual_reset_;
    pthread_mutex_unlock(&event.mutex_);
    return true;
  }
  if (milliseconds == 0) {
    pthread_mutex_unlock(&event.mutex_);
    return false;
  }
  if (event.waiters_ == nullptr) event.waiters_ = new std::list<EventWaiter*>;
  // Registered under the same lock as the check of the state, so a set cannot slip in between and
  // be missed.
  event.waiters_->push_back(&waiter);
  pthread_mutex_unlock(&event.mutex_);

  pthread_mutex_lock(&waiter.mutex);
  if (milliseconds == kInfiniteWait) {
    // The mark may be there before the sleep begins, and a condition may wake without a signal, so
    // only the mark ends the loop.
    while (waiter.signalled_by == nullptr) {
      const int res = pthread_cond_wait(&waiter.condition, &waiter.mutex);
      if (res != 0)
        SafeAssertFailed("res == 0 || !\"pthread_cond_wait() failed\"", "event_unix", 103);
    }
  } else {
    const timespec deadline = DeadlineAfter(milliseconds);
    while (waiter.signalled_by == nullptr) {
      if (pthread_cond_timedwait(&waiter.condition, &waiter.mutex, &deadline) == ETIMEDOUT) break;
    }
    // From here on SetEvent passes this waiter by. A set that got in first stands, and the wait
    // succeeds even though its time ran out.
    if (waiter.signalled_by == nullptr) waiter.signalled_by = kTimedOut;
  }
  Event* const signalled_by = waiter.signalled_by;
  pthread_mutex_unlock(&waiter.mutex);

  if (milliseconds == kInfiniteWait && signalled_by != &event) {
    SafeAssertFailed("millisec != ~0U || result", "event_unix", 273);
  }
  pthread_mutex_lock(&event.mutex_);
  // Needed before returning: the waiter lies on this stack, and SetEvent touches each one it finds
  // listed.
  event.waiters_->remove(&waiter);
  const bool result = signalled_by == &event;
  pthread_mutex_unlock(&event.mutex_);
  return result;
}

bool WaitEventInfinite(Event& event) { return WaitEvent(event, kInfiniteWait); }
