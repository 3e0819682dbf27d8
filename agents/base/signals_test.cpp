#include "agents/base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace agent::base {
namespace {

using std::chrono::seconds;

// Before main, so that every thread of the test program (other suites start some) inherits the
// blocked mask, as in the agents.
const bool kSignalsInstalled = (InstallSignalHandling(), true);

TEST(Signals, TerminationSignalCancelsNotifyContext) {
  InstallSignalHandling();
  // Handlers run in the order registered, so this one has run once the context is done.
  std::atomic<int> seen = 0;
  const SignalHandlerId id = OnTerminationSignal([&](int signo) { seen = signo; });
  auto [ctx, stop] = NotifyContext(Context::Background());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(ctx->WaitFor(seconds(5)));
  EXPECT_TRUE(Is(ctx->Err(), kCanceled));
  RemoveSignalHandler(id);
  EXPECT_EQ(seen.load(), SIGTERM);
  stop();

  // A second listener only sees signals that arrive after it starts.
  auto [ctx2, stop2] = NotifyContext(Context::Background());
  EXPECT_FALSE(ctx2->Done());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(ctx2->WaitFor(seconds(5)));
  stop2();
}

// A run that a signal stopped fails marked with it, whatever its error wraps, so the program can
// end with 128 + the signal; its words stay as they were. A failure without a signal, and a run
// that finishes after one, carry no mark.
TEST(Signals, RunUntilSignalMarksTheFailureOfAStoppedRun) {
  InstallSignalHandling();
  const Error stopped = RunUntilSignal(Context::Background(), [](const ContextPtr& ctx) {
    if (::kill(::getpid(), SIGINT) != 0 || !ctx->WaitFor(seconds(5))) return NewError("no signal");
    const InterruptedBy* cause = As<InterruptedBy>(ctx->Err());
    EXPECT_TRUE(cause != nullptr && cause->signo == SIGINT);
    EXPECT_EQ(ctx->Err().Message(), "context canceled");
    return NewError("copy failed: rsync ended by a signal");
  });
  ASSERT_NE(As<InterruptedBy>(stopped), nullptr);
  EXPECT_EQ(As<InterruptedBy>(stopped)->signo, SIGINT);
  EXPECT_EQ(stopped.Message(), "copy failed: rsync ended by a signal");

  const Error plain =
      RunUntilSignal(Context::Background(), [](const ContextPtr&) { return NewError("bad"); });
  EXPECT_EQ(As<InterruptedBy>(plain), nullptr);
  // A failure whose signal the watcher has not handed over yet (sent to this thread alone, which
  // only this thread takes) is marked all the same: a child ended by the same Ctrl-C.
  const Error racing = RunUntilSignal(Context::Background(), [](const ContextPtr&) {
    (void)::pthread_kill(::pthread_self(), SIGINT);
    return NewError("dbindex ended by a signal");
  });
  ASSERT_NE(As<InterruptedBy>(racing), nullptr);
  EXPECT_EQ(As<InterruptedBy>(racing)->signo, SIGINT);
  const Error finished = RunUntilSignal(Context::Background(), [](const ContextPtr& ctx) {
    if (::kill(::getpid(), SIGTERM) != 0 || !ctx->WaitFor(seconds(5))) return NewError("no signal");
    return Error();
  });
  EXPECT_FALSE(finished) << finished.Message();
  EXPECT_FALSE(MarkInterrupted(Error(), SIGTERM));
}

// A signal the watcher has not taken yet is handed to the handlers on the calling thread before
// the call returns. Sent to this thread alone, it waits for this thread: the watcher never takes
// it, where a signal to the process goes to whichever thread asks first.
TEST(Signals, PendingSignalsAreDispatchedOnTheCallingThread) {
  InstallSignalHandling();
  std::atomic<int> seen = 0;
  std::thread::id on;
  const SignalHandlerId id = OnTerminationSignal([&](int signo) {
    on = std::this_thread::get_id();
    seen = signo;
  });
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  EXPECT_EQ(seen.load(), 0);
  DispatchPendingSignals();
  EXPECT_EQ(seen.load(), SIGTERM);
  EXPECT_EQ(on, std::this_thread::get_id());
  // Nothing left: a second call hands nothing over.
  seen = 0;
  DispatchPendingSignals();
  EXPECT_EQ(seen.load(), 0);
  RemoveSignalHandler(id);
}

TEST(Signals, SigpipeIsIgnored) {
  InstallSignalHandling();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(SignalsDeathTest, UnhandledSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallSignalHandling();
        ::kill(::getpid(), SIGTERM);
        ::sleep(10);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace agent::base
