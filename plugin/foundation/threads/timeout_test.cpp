/*
 * Exercises time-outs against the real monitor thread and the default thread pool. Armed functions
 * report back through events or a locked list, which the tests await with generous limits.
 * Whatever a time-out points at must outlive its run, so handles are cancelled, or the run
 * awaited, before that object goes. Tests that check for the monitor's absence first let an
 * earlier one end.
 */
#include "plugin/foundation/threads/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/internal/thread_pool_impl.h"
#include "plugin/foundation/threads/thread.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Owns its event for life, so a time-out pointing here must have finished before the destructor
// runs.
struct Signal {
  Signal() { InitEvent(event, true, false); }
  ~Signal() { DestroyEvent(event); }
  bool WaitFor(std::uint32_t ms) { return WaitEvent(event, ms); }
  Event event;
};

std::int32_t SetSignal(void* raw) {
  SetEvent(static_cast<Signal*>(raw)->event);
  return 0;
}

// Takes the pool's own mutex because pool threads may change the count meanwhile. The count covers
// the whole default pool, so exact expectations need nothing else to be using it.
std::int32_t ActivePoolThreads() {
  Common::PoolImpl& pool = *Common::DefaultThreadPool().pool();
  std::lock_guard guard(pool.mutex);
  return pool.active_thread_count;
}

// The monitor goes away shortly after the last time-out; let a previous test's settle.
void AwaitNoMonitor() {
  // Gives up after 5000 sleeps of 1 ms and returns even if a monitor remains, so a caller must
  // check for itself.
  for (int i = 0; i < 5000 && Common::TEST_GetTimeoutMonitorThread() != 0; ++i) {
    Common::SleepMilliseconds(1);
  }
}

TEST(Timeout, ZeroDelayFiresAtOnce) {
  for (bool asynchronous : {false, true}) {
    Signal fired;
    Common::Timeout timeout;
    Common::MakeTimeout(timeout, SetSignal, &fired, 0, asynchronous);
    EXPECT_TRUE(fired.WaitFor(10000));
    Common::CancelTimeout(timeout);
    EXPECT_FALSE(timeout);
  }
}

TEST(Timeout, StoppedBeforeTheDeadlineNeverRuns) {
  Signal fired;
  Common::Timeout timeout;
  Common::MakeTimeout(timeout, SetSignal, &fired, 100, false);
  Common::StopTimeout(timeout);
  const auto start = steady_clock::now();
  Common::CancelTimeout(timeout);
  // 50 ms lies below the 100 ms delay, so a cancel that sat out the deadline would fail here.
  EXPECT_LT(steady_clock::now() - start, milliseconds(50));
  // 250 ms reaches well past the deadline, so silence means the function was dropped, not late.
  EXPECT_FALSE(fired.WaitFor(250));
}

TEST(Timeout, FiresInDeadlineOrder) {
  struct Record {
    std::mutex mutex;
    std::vector<int> order;
  } record;
  struct Entry {
    Record* record;
    int id;
  };
  Signal gate;
  Signal blocker_running;
  struct Blocker {
    Signal* gate;
    Signal* running;
  } blocker{&gate, &blocker_running};
  Common::Timeout hold;
  // Keeps the monitor busy while the others are armed, so all three are due at once.
  Common::MakeTimeout(
      hold,
      [](void* raw) -> std::int32_t {
        auto* b = static_cast<Blocker*>(raw);
        SetEvent(b->running->event);
        b->gate->WaitFor(kInfiniteWait);
        return 0;
      },
      &blocker, 0, false);
  // Arming the others starts only once the monitor is held inside the blocker, so none can fire
  // early.
  ASSERT_TRUE(blocker_running.WaitFor(10000));
  // Armed as 30, 10, 20, so running in arming order would not give the expected 10, 20, 30.
  Entry entries[] = {{&record, 30}, {&record, 10}, {&record, 20}};
  std::vector<Common::Timeout> timeouts(3);
  auto append = [](void* raw) -> std::int32_t {
    auto* e = static_cast<Entry*>(raw);
    std::lock_guard guard(e->record->mutex);
    e->record->order.push_back(e->id);
    return 0;
  };
  for (int i = 0; i < 3; ++i) {
    Common::MakeTimeout(timeouts[i], append, &entries[i], entries[i].id, false);
  }
  // Outlasts the longest delay, 30 ms, so the monitor finds three overdue entries when the gate
  // opens.
  Common::SleepMilliseconds(60);
  SetEvent(gate.event);
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard guard(record.mutex);
      if (record.order.size() == 3) break;
    }
    Common::SleepMilliseconds(1);
  }
  // Cancelling waits for a run in progress, which is why the list can be read below without its
  // mutex.
  for (auto& timeout : timeouts) Common::CancelTimeout(timeout);
  Common::CancelTimeout(hold);
  EXPECT_EQ(record.order, (std::vector<int>{10, 20, 30}));
}

TEST(Timeout, CancelFromInsideItsOwnFunctionDoesNotWaitForItself) {
  for (bool asynchronous : {false, true}) {
    struct Context {
      Common::Timeout timeout;
      Signal done;
    } context;
    Common::MakeTimeout(
        context.timeout,
        [](void* raw) -> std::int32_t {
          auto* c = static_cast<Context*>(raw);
          Common::Timeout self = c->timeout;  // the creator's handle stays valid meanwhile
          Common::CancelTimeout(self);
          SetEvent(c->done.event);
          return 0;
        },
        &context, 0, asynchronous);
    EXPECT_TRUE(context.done.WaitFor(10000));
    // Waits until the function has returned, so `context` is not destroyed while the function is
    // still using its event.
    Common::CancelTimeout(context.timeout);
  }
}

TEST(Timeout, BlockingAsynchronousFunctionDoesNotDelayOthers) {
  Signal gate;
  Signal other_fired;
  Common::Timeout slow;
  Common::MakeTimeout(
      slow,
      [](void* raw) -> std::int32_t {
        static_cast<Signal*>(raw)->WaitFor(kInfiniteWait);
        return 0;
      },
      &gate, 0, true);
  Common::Timeout quick;
  Common::MakeTimeout(quick, SetSignal, &other_fired, 20, false);
  EXPECT_TRUE(other_fired.WaitFor(5000));
  // Must come before the cancel, which waits for the run and would otherwise never return.
  SetEvent(gate.event);
  Common::CancelTimeout(slow);  // waits for the blocked run, now released
  Common::CancelTimeout(quick);
}

TEST(Timeout, DroppedHandleStillFiresAndTheMonitorEndsWithTheLastTimeout) {
  AwaitNoMonitor();
  Signal fired;
  {
    Common::Timeout timeout;
    Common::MakeTimeout(timeout, SetSignal, &fired, 20, false);
    EXPECT_NE(Common::TEST_GetTimeoutMonitorThread(), 0u);
  }
  EXPECT_TRUE(fired.WaitFor(5000));
  AwaitNoMonitor();
  EXPECT_EQ(Common::TEST_GetTimeoutMonitorThread(), 0u);
  Signal again;
  Common::Timeout timeout;
  Common::MakeTimeout(timeout, SetSignal, &again, 0, false);
  EXPECT_NE(Common::TEST_GetTimeoutMonitorThread(), 0u);  // a new monitor
  // The old monitor ended itself; it was waited for, so only the new one is running.
  EXPECT_EQ(ActivePoolThreads(), 1);
  EXPECT_TRUE(again.WaitFor(5000));
  Common::CancelTimeout(timeout);
  AwaitNoMonitor();
  EXPECT_EQ(Common::TEST_GetTimeoutMonitorThread(), 0u);
}

// After CancelTimeout nothing of the time-out runs any more: the monitor has let go of it, so the
// last handle ended the monitor too and no pool thread is left working (a process may exit now).
TEST(Timeout, CancelAfterARunLeavesNoThreadWorking) {
  AwaitNoMonitor();
  // The event is set before the run is over, so the cancel can meet a run that is just ending;
  // many rounds make that narrow timing likely to occur.
  for (int round = 0; round < 200; ++round) {
    Signal fired;
    Common::Timeout timeout;
    Common::MakeTimeout(timeout, SetSignal, &fired, 0, false);
    ASSERT_TRUE(fired.WaitFor(5000));
    Common::CancelTimeout(timeout);
    ASSERT_EQ(Common::TEST_GetTimeoutMonitorThread(), 0u) << "round " << round;
    ASSERT_EQ(ActivePoolThreads(), 0) << "round " << round;
  }
}

// In the synchronous pass the exception is thrown on the monitor thread itself, so the second
// time-out firing shows that the monitor survived.
TEST(Timeout, ThrowingFunctionIsContainedAndOthersStillFire) {
  for (bool asynchronous : {false, true}) {
    Common::Timeout failing;
    Common::MakeTimeout(
        failing, [](void*) -> std::int32_t { throw std::runtime_error("callback failed"); },
        nullptr, 0, asynchronous);
    Signal fired;
    Common::Timeout after;
    Common::MakeTimeout(after, SetSignal, &fired, 10, false);
    EXPECT_TRUE(fired.WaitFor(5000));
    Common::CancelTimeout(failing);
    Common::CancelTimeout(after);
  }
}

}  // namespace
