#pragma once
// Waitable event with manual or automatic reset. A manual-reset event, once set, releases every
// wait until ResetEvent; an automatic-reset event releases exactly one wait (the first
// registered waiter, or the next wait when nobody waits) and clears itself. Any thread may set,
// reset or wait. Timed waits measure on the monotonic clock, so changing the system time neither
// stretches nor cuts them.

#include <pthread.h>

#include <cstdint>
#include <list>

struct EventWaiter;

struct Event {
  pthread_mutex_t mutex_;
  // Created on the first blocking wait; threads currently waiting, in registration order.
  std::list<EventWaiter*>* waiters_ = nullptr;
  bool manual_reset_ = false;
  bool state_ = false;
};

inline constexpr std::uint32_t kInfiniteWait = ~0U;

void InitEvent(Event& event, bool manual_reset, bool initially_set);
void DestroyEvent(Event& event);
int SetEvent(Event& event);
void ResetEvent(Event& event);
// Returns true when the event released this wait; milliseconds 0 polls, kInfiniteWait waits for
// ever.
bool WaitEvent(Event& event, std::uint32_t milliseconds);
bool WaitEventInfinite(Event& event);
