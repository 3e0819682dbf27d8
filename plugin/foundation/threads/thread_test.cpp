/*
 * Drives Thread through its life with real threads: timed waits, the signal mask, escaping
 * exceptions, both ways of terminating, and priorities. It also checks that SleepMilliseconds
 * outlasts signals. Functions passed to Thread are plain pointers, so tests share state with them
 * through statics, a global flag or the argument.
 */
#include "plugin/foundation/threads/thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Shared by several tests, so each sets it to false before starting its worker.
std::atomic<bool> release_worker{false};

std::int32_t WaitForRelease(void*) {
  while (!release_worker) Common::SleepMilliseconds(1);
  return 42;
}

TEST(Thread, TimedWaitReportsProgressAndExitCode) {
  release_worker = false;
  Common::Thread thread(WaitForRelease, nullptr);
  EXPECT_NE(thread.GetHandle(), 0u);
  // A zero time only asks whether the function has finished, without blocking.
  EXPECT_FALSE(thread.Wait(0));
  EXPECT_EQ(thread.GetExitCode(), -1);
  release_worker = true;
  EXPECT_TRUE(thread.Wait(10000));
  EXPECT_EQ(thread.GetExitCode(), 42);
  EXPECT_EQ(thread.GetHandle(), 0u);  // joined
}

TEST(Thread, StartsWithEverySignalBlocked) {
  // Static because a lambda that converts to a function pointer cannot capture locals.
  static std::atomic<bool> all_blocked{false};
  Common::Thread thread(
      [](void*) -> std::int32_t {
        sigset_t mask;
        // With a null new set, the call only reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        all_blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                      sigismember(&mask, SIGUSR1) == 1;
        return 0;
      },
      nullptr);
  thread.Wait();
  EXPECT_TRUE(all_blocked);
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGUSR1), 0);  // the creator's mask is restored
}

TEST(Thread, EscapingExceptionIsContainedAndExitCodeStaysUnset) {
  Common::Thread thread([](void*) -> std::int32_t { throw std::runtime_error("boom"); }, nullptr);
  thread.Wait();
  EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(Thread, TerminateFromAnotherThreadStopsABlockedThread) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer misreads the stack of a thread unwinding from cancellation.
  GTEST_SKIP() << "cancellation unwinding is not supported under AddressSanitizer";
#endif
  Common::Thread thread(
      [](void*) -> std::int32_t {
        Common::SleepMilliseconds(60000);
        return 1;
      },
      nullptr);
  // Gives the thread time to reach its sleep, so the cancel meets a blocked thread.
  Common::SleepMilliseconds(20);
  const auto start = steady_clock::now();
  EXPECT_EQ(thread.Terminate(), 0);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  // Terminate has already joined and marked the thread finished, so this returns true at once.
  EXPECT_TRUE(thread.Wait(0));
  EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(Thread, TerminateFromItselfEndsTheThread) {
  struct Context {
    Common::Thread* self = nullptr;
    std::atomic<bool> ready{false};
    std::atomic<bool> after_terminate{false};
  } context;
  Common::Thread thread(
      [](void* raw) -> std::int32_t {
        auto* c = static_cast<Context*>(raw);
        while (!c->ready) Common::SleepMilliseconds(1);
        c->self->Terminate();
        c->after_terminate = true;
        return 5;
      },
      &context);
  context.self = &thread;
  context.ready = true;
  // Ending itself leaves the thread unjoined; this wait sees it finished and joins it.
  EXPECT_TRUE(thread.Wait(10000));
  EXPECT_FALSE(context.after_terminate);
  EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(Thread, PriorityOfATimeSharingThreadIsReadBack) {
  release_worker = false;
  Common::Thread thread(WaitForRelease, nullptr);
  EXPECT_EQ(thread.SetPriority(Common::kNormalPriority), 0);
  // Where time sharing has the range 0 to 0, this level works out as -1 and is clamped to 0, which
  // the system accepts.
  EXPECT_EQ(thread.SetPriority(Common::kBelowNormalPriority), 0);
  // Time sharing has a single priority, which reads as the lowest level.
  EXPECT_EQ(thread.GetPriority(), Common::kLowestPriority);
  release_worker = true;
  thread.Wait();
  EXPECT_EQ(thread.GetPriority(), Common::kNormalPriority);  // asserted: no handle any more
}

TEST(SleepMilliseconds, SleepsTheWholeTimeThroughSignals) {
  struct sigaction action {};
  // The default action of SIGUSR2 would end the process; an empty handler merely interrupts the
  // sleep.
  action.sa_handler = [](int) {};
  struct sigaction old {};
  sigaction(SIGUSR2, &action, &old);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::pair<pthread_t, std::atomic<bool>*> args(sleeper, &done);
  Common::Thread signaller(
      [](void* raw) -> std::int32_t {
        auto* args = static_cast<std::pair<pthread_t, std::atomic<bool>*>*>(raw);
        // Signals go out about 100 ms apart, the fifth near 500 ms, well inside the 1500 ms sleep.
        for (int i = 0; i < 5 && !*args->second; ++i) {
          Common::SleepMilliseconds(100);
          pthread_kill(args->first, SIGUSR2);
        }
        return 0;
      },
      &args);
  const auto start = steady_clock::now();
  Common::SleepMilliseconds(1500);
  const auto elapsed = steady_clock::now() - start;
  done = true;
  // Joined before args and done go out of scope, since the signaller reads both.
  signaller.Wait();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_GE(elapsed, milliseconds(1500));
}

}  // namespace
