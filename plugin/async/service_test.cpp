/*
 * Exercises the service through private instances, so that a reset runs the whole blocking
 * shutdown without touching the process-wide one, and checks the stack service and the operation
 * descriptions on their own. A test waits on its handler where the completion comes from another
 * thread, and reads it directly where the call, or the shutdown, has already completed it.
 * Handlers declared after the service are destroyed before it, so each must have been completed by
 * the end of its test.
 */
#include "plugin/async/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/operation_description.h"
#include "plugin/async/testing/job_fixtures.h"
#include "plugin/foundation/errors/error.h"

namespace Async {
namespace {

using namespace std::chrono_literals;
using testing::FunctionAction;
using testing::RecordingHandler;

// The counter is atomic because a pool thread raises it while the test thread reads it; result is
// set before the work is handed over.
class CountingWork : public Work {
 public:
  Common::Error Execute() override {
    ++runs;
    return result;
  }
  void Cancel() override {}
  std::atomic<int> runs{0};
  Common::Error result;
};

TEST(ThreadPoolService, PerformsWorkAndDeliversCompletions) {
  auto service = TEST_MakeThreadPoolService();
  CountingWork work;
  work.result = InitError(Common::LineTag{}, 0x1230007);
  RecordingHandler handler;
  service->PerformWork(work, handler);
  ASSERT_TRUE(handler.Wait());
  EXPECT_EQ(work.runs, 1);
  // The pool run itself succeeds, so the code that arrives is the one Execute returned, 0x1230007.
  EXPECT_EQ(handler.error().GetCode(), 0x1230007u);

  RecordingHandler delivered;
  service->DeliverCompletion(delivered, InitError(Common::LineTag{}, 0x1230008), nullptr);
  ASSERT_TRUE(delivered.Wait());
  EXPECT_EQ(delivered.error().GetCode(), 0x1230008u);
  // The handler must not be called on the thread that asked for the delivery.
  EXPECT_FALSE(pthread_equal(delivered.thread(), pthread_self()));
}

TEST(ThreadPoolService, ShutdownEndsPendingTimeoutsAndWaitsForWork) {
  auto service = TEST_MakeThreadPoolService();
  RecordingHandler delay;
  // Long enough to be still pending at the reset, so that its end can come only from the service's
  // stop.
  service->GetTimeoutService()->Delay(Common::LineTag{}, 60000, delay);
  class SlowWork : public Work {
   public:
    Common::Error Execute() override {
      // The sleep makes it likely that the reset meets the work while it is running.
      std::this_thread::sleep_for(50ms);
      done = true;
      return {};
    }
    void Cancel() override {}
    std::atomic<bool> done{false};
  } slow;
  RecordingHandler work_handler;
  service->PerformWork(slow, work_handler);
  // Blocks until both phases are over, which is why the handlers below are read without a wait.
  service.reset();
  EXPECT_EQ(delay.error().GetCode(), kTimeoutServiceStoppedErrorCode);
  // The work ran to its end, or the hard shutdown cancelled it before it began.
  EXPECT_EQ(work_handler.count, 1);
  EXPECT_TRUE(slow.done || ChainHasCode(work_handler.error(), kCanceledErrorCode));
}

TEST(ThreadPoolService, ScheduleRunsLaterAndCancelBeforeItRunsDropsTheAction) {
  auto service = TEST_MakeThreadPoolService();
  ExecutionService& execution = service->GetExecutionService();
  // Shared with the lambda, so the counter stays valid for as long as either side needs it.
  auto ran = std::make_shared<std::atomic<int>>(0);
  RecordingHandler handler;
  execution.Schedule(std::make_unique<FunctionAction>([ran](ActionHandler& h) {
                       ++*ran;
                       h.Completed(Common::Error());
                       // The action has already completed through its handler, so it has no job to
                       // return.
                       return std::shared_ptr<Job>();
                     }),
                     handler);
  ASSERT_TRUE(handler.Wait());
  EXPECT_EQ(*ran, 1);
  EXPECT_FALSE(handler.error().HasError());

  auto tracked_handler = std::make_shared<RecordingHandler>();
  auto tracked = std::make_shared<FunctionAction>([](ActionHandler& h) {
    h.Completed(InitError(Common::LineTag{}, 0x1230009));
    return std::shared_ptr<Job>();
  });
  execution.PerformTracked(tracked, tracked_handler);
  // No wait is needed: PerformTracked runs the action on this thread, and the action completes
  // before it returns.
  EXPECT_EQ(tracked_handler->count, 1);
  // Searches the whole cause chain, so the check also holds if the error was wrapped on its way.
  EXPECT_TRUE(ChainHasCode(tracked_handler->error(), 0x1230009));
}

TEST(Metronome, AWaitNeverEndsBeforeOnePeriod) {
  auto service = TEST_MakeThreadPoolService();
  Metronome& metronome = service->GetMetronomeProvider().GetMetronome(100);
  // One period shares one metronome, and another period gets a different one.
  EXPECT_EQ(&metronome, &service->GetMetronomeProvider().GetMetronome(100));
  EXPECT_NE(&metronome, &service->GetMetronomeProvider().GetMetronome(50));
  for (int i = 0; i < 3; ++i) {
    RecordingHandler handler;
    // Taken before the wait is registered, so the measured time cannot come out shorter than the
    // wait itself.
    const auto start = std::chrono::steady_clock::now();
    metronome.WaitForTick(handler);
    ASSERT_TRUE(handler.Wait());
    const auto waited = std::chrono::steady_clock::now() - start;
    // A tick that comes too early must not end the wait. If the next tick is 30 ms away, the wait
    // lasts until the one after it, 130 ms in all, which lies between one period and two.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 200ms + 300ms) << "two periods, with slack for a loaded machine";
    EXPECT_FALSE(handler.error().HasError());
  }
  RecordingHandler cancelled;
  // Cancel completes the handler before it returns, so the error can be read at once.
  metronome.WaitForTick(cancelled)->Cancel();
  EXPECT_EQ(cancelled.error().GetCode(), kCanceledErrorCode);
  RecordingHandler pending;
  metronome.WaitForTick(pending);
  // The shutdown cancels the waiter that is left and calls it exactly once. The metronome
  // reference is dead from here on.
  service.reset();
  EXPECT_EQ(pending.count, 1);
  EXPECT_EQ(pending.error().GetCode(), kCanceledErrorCode);
}

TEST(StackService, NullStacksAndDeliveryMarks) {
  StackService stacks;
  auto stack = stacks.CreateStack();
  EXPECT_EQ(stack->GetFrameCount(), 0u);
  EXPECT_EQ(stack->GetFrameText(0), "not supported");
  EXPECT_EQ(stack->GetTraceText(), "Stack unwinding is not supported.");
  EXPECT_EQ(stack->GetShared(), stack);
  EXPECT_EQ(stacks.GetParentStack(), nullptr);
  EXPECT_FALSE(stacks.IsInDelivery());
  stacks.EnterDelivery();
  EXPECT_TRUE(stacks.IsInDelivery());
  // The mark belongs to the thread: a second thread sees none while this one is in delivery.
  std::thread([&] { EXPECT_FALSE(stacks.IsInDelivery()); }).join();
  stacks.LeaveDelivery();
  EXPECT_FALSE(stacks.IsInDelivery());

  stacks.TEST_Enable();
  auto parent = stacks.CreateStack();
  stacks.SetParentStack(parent.get());
  // The child is created with a parent set and the delivery mark on, and it keeps its link to the
  // parent after both are cleared.
  stacks.EnterDelivery();
  auto child = stacks.CreateStack();
  stacks.LeaveDelivery();
  stacks.ClearParentStack();
  EXPECT_EQ(child->GetFrameCount(), 0u);
  // Distinguishes an enabled stack, which has no frame 0 here, from the disabled one above, which
  // answers "not supported".
  EXPECT_EQ(child->GetFrameText(0), "frame out of range");
  EXPECT_EQ(child->GetParent(), parent);
  // Neither stack has a frame, so the separator between child and parent is the whole text.
  EXPECT_EQ(child->GetTraceText(), "<-- Async action thread detach here -->\n");
}

TEST(OperationDescription, TraceLevelErrorsAndSafeCall) {
  DebugTraceTextDescription description(Common::LineTag{1, "f", "Run", 2}, 0xf9000b, u"Failed.",
                                        u"STD '{0}'.", u"Unknown.");
  const Common::Error error = description.DescribeStdException(std::runtime_error("boom"));
  EXPECT_EQ(error.GetText(), u"STD 'boom'.");
  const ErrorRecord* record = error.GetRecord();
  EXPECT_EQ(record->operations->GetNumberParameter(record, "TraceLevel"), 1u);
  // Parameter names match in full and by case; a shortened or lower-case name yields 0.
  EXPECT_EQ(record->operations->GetNumberParameter(record, "TraceLeve"), 0u);
  EXPECT_EQ(record->operations->GetNumberParameter(record, "tracelevel"), 0u);
  EXPECT_STREQ(record->operations->GetParameterNames(record), "TraceLevel,$module");

  EXPECT_FALSE(SafeCall([] {}, description).HasError());
  const Common::Error failed =
      SafeCall([] { throw InitError(Common::LineTag{}, 0x123000a); }, description);
  // The description's code goes on the outside and the thrown error becomes its cause.
  EXPECT_EQ(failed.GetCode(), 0xf9000bu);
  EXPECT_EQ(failed.GetRecord()->cause->code, 0x123000au);

  // With code 0 and no texts the description adds nothing: a known error passes through with the
  // same record, and an unknown exception gives no error.
  DebugTraceTextDescription silent(Common::LineTag{}, 0, nullptr, nullptr, nullptr);
  const Common::Error cause = InitError(Common::LineTag{}, 0x123000b);
  EXPECT_EQ(silent.DescribeException(cause).GetRecord(), cause.GetRecord());
  EXPECT_FALSE(silent.DescribeUnknownException().HasError());
}

}  // namespace
}  // namespace Async
