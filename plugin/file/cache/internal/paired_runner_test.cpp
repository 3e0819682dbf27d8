#include "plugin/file/cache/internal/paired_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using AppBackup::PairedRunner;

// Waits up to a generous bound for `flag`; the runner's thread wakes within microseconds.
bool WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The second task runs on the runner's thread while the caller's runs: the caller's task waits
// for it to begin and would otherwise time out.
TEST(PairedRunner, RunsTheSecondTaskBesideTheFirst) {
  if (!PairedRunner::HasSpareCore()) GTEST_SKIP() << "one core only";
  PairedRunner runner;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> theirs_began = false;
    std::thread::id theirs_thread;
    bool met = false;
    runner.Run([&] { met = WaitFor(theirs_began); },
               [&] {
                 theirs_thread = std::this_thread::get_id();
                 theirs_began = true;
               });
    EXPECT_TRUE(met);
    EXPECT_NE(theirs_thread, std::this_thread::get_id());
  }
}

// Whichever thread ends up with the second task (the runner's, or the caller's when the runner's
// has not begun it in time), each task runs exactly once per call and both have ended on return.
TEST(PairedRunner, RunsEachTaskOnceWhoeverTakesIt) {
  PairedRunner runner;
  constexpr int kCalls = 2000;
  int mine = 0;
  std::atomic<int> theirs = 0;
  for (int call = 0; call < kCalls; ++call) {
    runner.Run([&] { ++mine; }, [&] { theirs.fetch_add(1); });
    ASSERT_EQ(theirs.load(), call + 1);
  }
  EXPECT_EQ(mine, kCalls);
}

// A failure of either task reaches the caller once both have ended, the caller's own first; the
// runner serves the next call as before.
TEST(PairedRunner, HandsFailuresToTheCaller) {
  PairedRunner runner;
  const auto fail = [](const char* what) { throw std::runtime_error(what); };
  std::atomic<bool> theirs_ended = false;
  const auto slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    theirs_ended = true;
  };
  const struct {
    const char* name;
    std::function<void()> mine;
    std::function<void()> theirs;
    std::string expected;
  } kCases[] = {
      {"theirs", [] {}, [&] { fail("theirs"); }, "theirs"},
      {"mine", [&] { fail("mine"); }, slow, "mine"},
      {"both", [&] { fail("mine"); }, [&] { fail("theirs"); }, "mine"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    theirs_ended = false;
    try {
      runner.Run(c.mine, c.theirs);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.expected);
    }
    // A task the runner's thread began has ended; one taken back was dropped, not left running.
    const bool ended = theirs_ended.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(theirs_ended.load(), ended);
    std::atomic<int> ran = 0;
    runner.Run([&] { ran.fetch_add(1); }, [&] { ran.fetch_add(1); });
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace
