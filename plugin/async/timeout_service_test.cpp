/*
 * Checks the timeout service against the real clock, both for plain delays and for actions with a
 * time limit. Delays of 60000 ms are meant not to run out during a test, so there the result must
 * come from a cancel, a stop or the action itself; delays of 20 ms are meant to fire. Distinct
 * error codes tell which side ended the operation.
 */
#include "plugin/async/internal/timeout_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/testing/job_fixtures.h"
#include "plugin/foundation/errors/error.h"

namespace Async {
namespace {

using namespace std::chrono_literals;
using testing::FunctionAction;
using testing::FunctionJob;
using testing::RecordingHandler;

const Common::LineTag kSite{1, "timeout_test", "Test", 1};

// The service is created from the registry, so the registry is declared first and destroyed last.
struct ServiceFixture {
  Detail::CompositeThreadEnvironmentRegistry accessors;
  std::unique_ptr<TimeoutService> service = CreateTimeoutService(accessors);
};

TEST(TimeoutService, DelayFiresOnAnotherThread) {
  ServiceFixture f;
  RecordingHandler handler;
  // Taken before the delay is requested, so the measured time cannot come out shorter than the
  // delay itself.
  const auto start = std::chrono::steady_clock::now();
  auto job = f.service->Delay(kSite, 20, handler);
  ASSERT_TRUE(handler.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(handler.error().HasError());
  EXPECT_FALSE(pthread_equal(handler.thread(), pthread_self()));
  job->Cancel();  // afterwards: nothing
  EXPECT_EQ(handler.count, 1);
}

TEST(TimeoutService, CancelDeliversCanceledOnTheCancellingThread) {
  ServiceFixture f;
  RecordingHandler handler;
  auto job = f.service->Delay(kSite, 60000, handler);
  job->Cancel();
  // Read without waiting: Cancel must have called the handler before it returned.
  EXPECT_EQ(handler.count, 1);
  EXPECT_EQ(handler.error().GetCode(), kCanceledErrorCode);
  EXPECT_TRUE(pthread_equal(handler.thread(), pthread_self()));
}

TEST(TimeoutService, StopEndsPendingDelaysAndRefusesNewOnes) {
  ServiceFixture f;
  RecordingHandler first, second;
  f.service->Delay(kSite, 60000, first);
  f.service->Delay(kSite, 60000, second);
  // Both handlers are checked right afterwards, so Stop has to deliver the pending ends before it
  // returns.
  f.service->Stop();
  EXPECT_EQ(first.error().GetCode(), kTimeoutServiceStoppedErrorCode);
  EXPECT_EQ(second.error().GetCode(), kTimeoutServiceStoppedErrorCode);
  RecordingHandler late;
  // A refused delay returns no job, yet its handler is still called with the stop error.
  EXPECT_EQ(f.service->Delay(kSite, 10, late), nullptr);
  EXPECT_EQ(late.error().GetCode(), kTimeoutServiceStoppedErrorCode);
}

TEST(TimeoutService, PerformWithTimeoutWhenTheActionEndsFirst) {
  ServiceFixture f;
  FunctionAction quick([](ActionHandler& c) -> std::shared_ptr<Job> {
    // Completes while it is still being performed and returns no job, so the service has to cope
    // with an end that comes before any job exists. The result must be 0x1230004, not the
    // timeout's 0x1230005.
    c.Completed(InitError(Common::LineTag{}, 0x1230004));
    return nullptr;
  });
  RecordingHandler handler;
  f.service->PerformWithTimeout(kSite, quick, 60000, InitError(kSite, 0x1230005), handler);
  ASSERT_TRUE(handler.Wait());
  EXPECT_EQ(handler.error().GetCode(), 0x1230004u);
}

TEST(TimeoutService, PerformWithTimeoutWhenTheTimeRunsOutFirst) {
  ServiceFixture f;
  ActionHandler* control = nullptr;
  // The slow action ends only when its job is cancelled, and then with a cancel error. The handler
  // must still get 0x1230005, once, because the timeout caused the cancel.
  auto job = std::make_shared<FunctionJob>(
      [&] { control->Completed(MakeCancelError(Common::LineTag{})); });
  FunctionAction slow([&](ActionHandler& c) -> std::shared_ptr<Job> {
    control = &c;
    return job;
  });
  RecordingHandler handler;
  f.service->PerformWithTimeout(kSite, slow, 20, InitError(kSite, 0x1230005), handler);
  ASSERT_TRUE(handler.Wait());
  EXPECT_EQ(job->cancels, 1);
  EXPECT_EQ(handler.error().GetCode(), 0x1230005u);
  EXPECT_EQ(handler.count, 1);
}

}  // namespace
}  // namespace Async
