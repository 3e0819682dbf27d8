/*
 * Checks that work started through the archive accessor sees the operational context its creator
 * had at capture time. Each context carries a distinct first value, which the worker reads and
 * reports. The creator then changes or clears its own context before the work runs, so a late
 * capture would show up as a different value.
 */
#include "plugin/items/archive_thread_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugin/async/simple_task_workflow.h"
#include "plugin/async/testing/context_fixtures.h"
#include "plugin/async/testing/task_fixtures.h"
#include "plugin/foundation/threads/operational_context.h"

namespace AppBackup {
namespace {

// Only `first` varies between contexts; the other values are fixed filler that no test here looks
// at.
junova::TestOperationalContext::Values ValuesWithFirst(std::uint64_t first) {
  junova::TestOperationalContext::Values values;
  values.record = {1, 2, 3, 4, 5};
  values.user_name = u"alice";
  values.user_id = 1000;
  values.first = first;
  values.second = 2;
  return values;
}

// The first value of the calling thread's operational context; 0 without one.
std::uint64_t CurrentFirstValue() {
  Core::OperationalContext* context = Core::GetOperationalContextAccessor().GetContext();
  return context == nullptr ? 0 : context->GetFirstValue();
}

TEST(ArchiveThreadEnvironment, OneAccessorForEveryCaller) {
  const auto first = GetArchiveThreadEnvironmentAccessor();
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Compares the pointers, so an equal but separately made accessor would not count.
      if (GetArchiveThreadEnvironmentAccessor() == first) ++same;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(same.load(), 4);
}

TEST(ArchiveThreadEnvironment, AThreadRunsWithTheContextItsCreatorHad) {
  Async::testing::ValuesContext before(ValuesWithFirst(11));
  Async::testing::ValuesContext after(ValuesWithFirst(99));
  ASSERT_TRUE(SetOperationalContext(&before, 1));
  struct Shared {
    std::atomic<bool> go{false};
    std::uint64_t seen = 0;
  } shared;
  // The environment is captured inside this call, while the context with 11 is still set.
  const auto thread = CreateArchiveThread(
      [](void* raw) -> std::int32_t {
        auto* state = static_cast<Shared*>(raw);
        while (!state->go) std::this_thread::yield();
        state->seen = CurrentFirstValue();
        return 5;
      },
      &shared, Common::kNormalPriority);
  ASSERT_TRUE(SetOperationalContext(&after, 1)) << "the creator moves on";
  // Released only after the switch to 99, so the function reads its context when the creator's has
  // already changed; 11 can come only from the capture.
  shared.go = true;
  // `seen` is a plain integer, so it may be read only after the thread has finished.
  thread->Wait();
  EXPECT_EQ(shared.seen, 11u);
  EXPECT_EQ(thread->GetExitCode(), 5);
  // Leaves this thread without a context, so the next test does not start with one from here.
  SetOperationalContext(nullptr, 1);
}

TEST(ArchiveThreadEnvironment, WorkersOfAnAttachedWorkflowRunWithTheBuildersContext) {
  Async::testing::ValuesContext context(ValuesWithFirst(33));
  ASSERT_TRUE(SetOperationalContext(&context, 1));
  Concurrency::TaskWorkflowSettings settings;
  settings.WorkersCount = 2;
  settings.HireOnDemand = true;
  settings.capacity = 7;
  const Concurrency::TaskWorkflowSettings attached = AttachArchiveThreadEnvironment(settings);
  // Attaching must alter the copy alone and carry the other settings over, hence the checks on
  // both objects.
  EXPECT_EQ(settings.environment_accessor, nullptr) << "the argument is not changed";
  EXPECT_EQ(attached.environment_accessor, GetArchiveThreadEnvironmentAccessor());
  EXPECT_EQ(attached.WorkersCount.Get(), 2u);
  EXPECT_TRUE(attached.HireOnDemand);
  EXPECT_EQ(attached.capacity, 7u);

  // Building the workflow is the moment of capture, so the context with 33 must still be set here.
  Concurrency::SimpleTaskWorkflow workflow(attached);
  SetOperationalContext(nullptr, 1);  // built already: the workers keep the builder's context
  workflow.Start();
  std::atomic<std::uint64_t> seen{0};
  workflow.PushTask(Concurrency::testing::MakeTask([&] { seen = CurrentFirstValue(); }), true);
  workflow.WaitUntilEmpty();
  workflow.Stop();
  // A worker without the builder's context would have stored 0, and so would a task that never
  // ran.
  EXPECT_EQ(seen.load(), 33u);
}

}  // namespace
}  // namespace AppBackup
