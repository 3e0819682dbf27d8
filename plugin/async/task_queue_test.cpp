/*
 * Checks how a task queue orders work, signals that it is empty, shuts down, terminates and
 * reports overload, and how a task tells its observers. No worker threads are involved: the tests
 * take, run and finish tasks by hand on their own thread, so each intermediate state can be
 * inspected. Two kinds of count decide the outcomes, activities held open with BeginActivity and
 * tasks taken but not yet finished. A queue with neither of these and nothing queued shuts down
 * for good, so several tests hold an activity to keep it up.
 */
#include "plugin/async/internal/task_queue.h"

#include <gtest/gtest.h>

#include "plugin/async/testing/task_fixtures.h"
#include "plugin/foundation/errors/error.h"

namespace AppBackup::Concurrency {
namespace {

using testing::CountingCallbacks;
using testing::MakeTask;
using testing::RecordingObserver;

// The tests use different codes so that they can tell which termination an error came from.
Common::Error SomeError(uint32_t code) { return InitError(Common::LineTag{}, code); }

// Takes and runs one task as a worker does.
bool RunOne(TaskQueue& queue) {
  // The item can be pending with an empty task, when the task was completed while it was queued.
  // That is why the task and the pending flag are checked separately, and why FinishTaskRun is
  // called even if nothing ran.
  WorkItem item;
  queue.TakeTask(item, 0);
  if (item.task && item.task->BeginRun()) {
    item.task->Execute();
    item.task->EndRun();
  }
  return item.pending ? queue.FinishTaskRun(item) : false;
}

// Registering on an empty queue tells the callback at once, so the early listener counts 1 there
// and 2 once the pushed task has run. The late one registers while a task is queued, so it goes
// from 0 to 1.
TEST(TaskQueue, SignalsEmptyAtCreationAndTheFirstPushResetsIt) {
  auto queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto early = queue->RegisterEmptyCallback(callbacks);
  EXPECT_EQ(callbacks->empty, 1);

  // Without this hold the queue would become idle when its only task finishes, and RunOne would
  // return false.
  ASSERT_TRUE(queue->BeginActivity(true));  // a passive hold, as a running workflow has
  ASSERT_TRUE(queue->PushTask(MakeTask([] {}), true));
  auto late = std::make_shared<CountingCallbacks>();
  auto late_registration = queue->RegisterEmptyCallback(late);
  EXPECT_EQ(late->empty, 0) << "the push reset the signal";

  EXPECT_TRUE(RunOne(*queue));
  EXPECT_EQ(late->empty, 1);
  EXPECT_EQ(callbacks->empty, 2);
  EXPECT_FALSE(queue->EndActivity(true)) << "the last activity on an empty queue shuts it down";
}

TEST(TaskQueue, PushesAtTheFrontOrBack) {
  TaskQueue queue(TaskQueue::kUnbounded);
  std::vector<int> order;
  queue.PushTask(MakeTask([&] { order.push_back(1); }), true);
  queue.PushTask(MakeTask([&] { order.push_back(2); }), true);
  // The false flag puts the task at the front, so the queue goes from 1, 2 to 0, 1, 2.
  queue.PushTask(MakeTask([&] { order.push_back(0); }), false);
  // Keeps the queue from shutting down when the loop finishes the last task, so that the matching
  // EndActivity is what ends it.
  queue.BeginActivity(true);
  while (queue.GetQueuedCount() != 0) RunOne(queue);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  queue.EndActivity(true);
}

TEST(TaskQueue, NullTaskIsAnExpressionFailure) {
  TaskQueue queue(TaskQueue::kUnbounded);
  try {
    queue.PushTask(nullptr, true);
    // Reached only if the push did not throw; a null task must raise an error, not merely be
    // refused with false.
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
  }
}

TEST(TaskQueue, IdleShutdownTellsShutdownOnceAndRefusesPushes) {
  auto queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto registration = queue->RegisterShutdownCallback(callbacks);
  // Opening and closing one activity with nothing queued is enough to make the queue idle and shut
  // it down.
  ASSERT_TRUE(queue->BeginActivity(false));
  EXPECT_FALSE(queue->EndActivity(false));
  EXPECT_EQ(callbacks->shutdown, 1);
  EXPECT_FALSE(callbacks->shutdown_error.HasError());
  EXPECT_FALSE(queue->PushTask(MakeTask([] {}), true));
  EXPECT_FALSE(queue->BeginActivity(false));
  // The BeginActivity before it was refused, so this call has no hold to end. It returns false and
  // does not tell the shutdown a second time.
  EXPECT_FALSE(queue->EndActivity(false));
  EXPECT_EQ(callbacks->shutdown, 1);
  // Terminating a queue that shut down because it became idle stores and tells nothing.
  auto termination = queue->RegisterTerminationCallback(callbacks);
  queue->Terminate(SomeError(0x123));
  EXPECT_EQ(callbacks->terminated, 0);
  EXPECT_FALSE(queue->GetTerminationError().HasError());
}

TEST(TaskQueue, TerminateDropsQueuedTasksAndCompletesRunningOnes) {
  auto queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto registration = queue->RegisterTerminationCallback(callbacks);
  // The hold stays open to the end, so the false from FinishTaskRun below comes from the
  // termination and not from the queue becoming idle.
  queue->BeginActivity(true);

  int executed = 0;
  auto running = MakeTask([&] { ++executed; });
  auto running_observer = std::make_shared<RecordingObserver>();
  running->AddObserver(running_observer);
  auto queued_observer = std::make_shared<RecordingObserver>();
  {
    // The test moves this reference into the queue and keeps none, whereas it holds on to
    // `running` to compare it with the task taken.
    auto queued = MakeTask([&] { ++executed; });
    queued->AddObserver(queued_observer);
    queue->PushTask(running, true);
    queue->PushTask(std::move(queued), true);
  }
  WorkItem item;
  queue->TakeTask(item, 0);
  ASSERT_EQ(item.task, running);
  // From here the task counts as running, so Terminate can only mark it completed; its observer
  // hears of it at EndRun.
  ASSERT_TRUE(item.task->BeginRun());

  queue->Terminate(SomeError(0x777));
  EXPECT_EQ(queued_observer->completed, 1) << "dropped without running";
  EXPECT_EQ(running_observer->completed, 0) << "told only when its Execute returns";
  EXPECT_EQ(callbacks->terminated, 1);
  EXPECT_EQ(callbacks->termination_error.GetCode(), 0x777u);
  EXPECT_EQ(queue->GetTerminationError().GetCode(), 0x777u);

  item.task->Execute();
  item.task->EndRun();
  EXPECT_EQ(running_observer->completed, 1);
  // The work did run, but a task completed during its run reports OnCompleted in place of
  // OnExecuted.
  EXPECT_EQ(running_observer->executed, 0);
  EXPECT_FALSE(queue->FinishTaskRun(item));
  EXPECT_EQ(executed, 1);

  queue->Terminate(SomeError(0x888));  // a second one changes and tells nothing
  EXPECT_EQ(callbacks->terminated, 1);
  EXPECT_EQ(queue->GetTerminationError().GetCode(), 0x777u);
  // A listener that registers after the termination is told at once, with the first error, 0x777,
  // and not the later 0x888.
  auto late = std::make_shared<CountingCallbacks>();
  auto late_registration = queue->RegisterTerminationCallback(late);
  EXPECT_EQ(late->terminated, 1);
  EXPECT_EQ(late->termination_error.GetCode(), 0x777u);
  // An empty error is refused by throwing, even though the queue has already been terminated.
  EXPECT_THROW(queue->Terminate(Common::Error()), Common::Error);
}

// A stopping workflow ends its hold and waits for the shutdown; a terminate that drops what the
// hold left queued must tell it, or the waiter waits for ever. A run in progress tells it itself.
TEST(TaskQueue, TerminateTellsShutdownWhenNoRunIsLeftToTellIt) {
  auto queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto registration = queue->RegisterShutdownCallback(callbacks);
  ASSERT_TRUE(queue->BeginActivity(true));
  ASSERT_TRUE(queue->PushTask(MakeTask([] {}), true));
  EXPECT_TRUE(queue->EndActivity(true)) << "a queued task keeps the queue up";
  // The hold has ended and no task is taken, so no later call would announce the shutdown.
  // Terminate does it itself and passes on its own error.
  queue->Terminate(SomeError(0x777));
  EXPECT_EQ(callbacks->shutdown, 1);
  EXPECT_EQ(callbacks->shutdown_error.GetCode(), 0x777u);

  auto running_queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto running_callbacks = std::make_shared<CountingCallbacks>();
  auto running_registration = running_queue->RegisterShutdownCallback(running_callbacks);
  ASSERT_TRUE(running_queue->PushTask(MakeTask([] {}), true));
  WorkItem item;
  // Taking the task is enough to count as a run in progress, even without BeginRun. Terminate
  // therefore leaves the shutdown to FinishTaskRun, and the count stays 0 until then.
  running_queue->TakeTask(item, 0);
  running_queue->Terminate(SomeError(0x777));
  EXPECT_EQ(running_callbacks->shutdown, 0);
  EXPECT_FALSE(running_queue->FinishTaskRun(item));
  EXPECT_EQ(running_callbacks->shutdown, 1);
}

TEST(TaskQueue, ATaskCompletedWhileQueuedIsDroppedButCounted) {
  auto queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto registration = queue->RegisterShutdownCallback(callbacks);
  bool executed = false;
  auto task = MakeTask([&] { executed = true; });
  queue->PushTask(task, true);
  // Completes the task while the queue still holds it. TakeTask then yields a pending item without
  // a task, which counts as active until FinishTaskRun brings the count from 1 back to 0.
  task->NotifyObservers();
  WorkItem item;
  queue->TakeTask(item, 0);
  EXPECT_TRUE(item.pending);
  EXPECT_FALSE(item.task);
  EXPECT_EQ(queue->GetActiveTaskCount(), 1u);
  EXPECT_FALSE(queue->FinishTaskRun(item)) << "the queue became idle and shut down";
  EXPECT_EQ(queue->GetActiveTaskCount(), 0u);
  EXPECT_EQ(callbacks->shutdown, 1);
  EXPECT_FALSE(executed);
}

TEST(TaskQueue, OverloadIsReportedToListeners) {
  auto queue = std::make_shared<TaskQueue>(2);
  auto callbacks = std::make_shared<CountingCallbacks>();
  // The listener adds up the counts it is told: 1 and 2 for the accepted pushes and 2 again for
  // the refused one, 5 in all.
  auto registration = queue->RegisterOverloadedCallback(callbacks);
  EXPECT_TRUE(queue->TryPushTask(MakeTask([] {}), true));
  EXPECT_TRUE(queue->TryPushTask(MakeTask([] {}), true));
  EXPECT_FALSE(queue->TryPushTask(MakeTask([] {}), true)) << "full";
  EXPECT_EQ(callbacks->overloads, 1u + 2u + 2u) << "also reported for the refused push";
  // A forced push ignores the capacity of 2 and makes this the third queued task.
  EXPECT_TRUE(queue->ForcePushTask(MakeTask([] {}), true));
  queue->Terminate(SomeError(1));
}

TEST(TaskQueue, TaskCompletedDuringExecuteTellsCompletedOnceAfterwards) {
  auto task = MakeTask([] {});
  auto observer = std::make_shared<RecordingObserver>();
  task->AddObserver(observer);
  ASSERT_TRUE(task->BeginRun());
  // Between BeginRun and EndRun a completion is only noted. EndRun delivers it, once, and
  // OnExecuted is not called.
  task->NotifyObservers();
  EXPECT_EQ(observer->completed, 0);
  task->EndRun();
  EXPECT_EQ(observer->completed, 1);
  EXPECT_EQ(observer->executed, 0);
  EXPECT_FALSE(task->BeginRun()) << "a completed task never runs";
}

// A task that is destroyed without having run still tells its observers, so nobody goes on waiting
// for it.
TEST(TaskQueue, DestroyingATaskWithObserversCompletesThem) {
  auto observer = std::make_shared<RecordingObserver>();
  {
    auto task = MakeTask([] {});
    task->AddObserver(observer);
  }
  EXPECT_EQ(observer->completed, 1);
}

TEST(TaskQueue, AThrowingCallbackDoesNotStopTheOthers) {
  class Throwing : public TaskQueueEmptyCallback {
   public:
    void OnTaskQueueEmpty() override { throw InitError(Common::LineTag{}, 0x42); }
  };
  auto queue = std::make_shared<TaskQueue>(TaskQueue::kUnbounded);
  auto throwing = std::make_shared<Throwing>();
  auto counting = std::make_shared<CountingCallbacks>();
  queue->BeginActivity(true);
  queue->PushTask(MakeTask([] {}), true);
  // Both callbacks register while a task is queued, so neither is told at registration, and the
  // single count comes from RunOne. The throwing one is registered first to show that its
  // exception neither reaches the caller nor keeps the second from being told.
  auto first = queue->RegisterEmptyCallback(throwing);
  auto second = queue->RegisterEmptyCallback(counting);
  RunOne(*queue);
  EXPECT_EQ(counting->empty, 1);
  queue->EndActivity(true);
}

}  // namespace
}  // namespace AppBackup::Concurrency
