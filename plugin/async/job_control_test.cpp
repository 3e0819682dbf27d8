/*
 * Drives JobControl through scripted, threaded and table checks to show that each run gives its
 * handler one completion. The control stands between an action and the client's handler: the
 * action receives the control as its completion target, and Cancel may arrive before, during or
 * after Perform. A cancel that did not decide a run's result stays pending and stops the next
 * Perform, so several tests run the control a second time. The last test decodes the packed table
 * of permitted state changes that the numbered paths in the case names follow.
 */
#include "plugin/async/internal/job_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/testing/job_fixtures.h"
#include "plugin/foundation/errors/error.h"

namespace Async {
namespace {

using testing::FunctionAction;
using testing::FunctionJob;
using testing::RecordingHandler;

constexpr uint32_t kFailure = 0x1230001;

Common::Error Failure() { return InitError(Common::LineTag{}, kFailure); }
Common::Error Canceled() { return MakeCancelError(Common::LineTag{}); }

// Given to Perform as the describing entity; cases whose failure or cancel gets described expect
// kDescribedErrorCode in front of the original code.
class Describer : public CommonDescriptiveEntity {
 public:
  Describer()
      : CommonDescriptiveEntity(Common::LineTag{1, "pool", "ThreadPool", 1},
                                u"Async::Detail::ThreadPool") {}
};

// One scripted run, all from the test's thread: what the action does inside Perform, and what
// happens after Perform returned.
struct Step {
  enum Kind { kComplete, kCancel, kReturnJob, kReturnNoJob, kThrow } kind;
  // Left empty it means success, for which the handler is expected to receive no codes.
  Common::Error error = {};  // for kComplete
};

struct Case {
  const char* name;
  std::vector<Step> inside;                                         // during the action's Perform
  enum OnCancel { kNothing, kEndsCancelled, kEndsWell } on_cancel;  // what the job's Cancel does
  std::vector<Step> after;                                          // after Perform returned
  // The wrapping code comes first, then the wrapped one; an empty list means success.
  std::vector<uint32_t> codes;                                      // what the handler receives
  // The cases expect 3 where a cancel came but the run ended with the job's own result, so the
  // cancel is still pending, and 0 in the others.
  uint32_t end_state;
  // Stays 0 when the cancel came after an early completion, or when the action never handed over
  // its job.
  int job_cancels;
};

TEST(JobControl, InterleavingsDeliverExactlyOneCompletion) {
  using S = Step;
  constexpr auto kNothing = Case::kNothing;
  constexpr auto kEndsCancelled = Case::kEndsCancelled;
  constexpr auto kEndsWell = Case::kEndsWell;
  const std::vector<uint32_t> kDescribedFailure = {kDescribedErrorCode, kFailure};
  const std::vector<uint32_t> kDescribedCancel = {kDescribedErrorCode, kCanceledErrorCode};
  // The digits in a name are the states passed through. In 3-6-7-10-0, the cancel inside Perform
  // moves the control to 3, the returned job is cancelled in 6, its completion from within that
  // Cancel gives 7, delivery happens in 10, and the control is back at 0. If that job succeeds
  // instead, the path is 3-6-7-3 and the cancel is kept.
  const Case kCases[] = {
      {"completed inside Perform (0-2-10-0)",
       {{S::kComplete, Failure()}, {S::kReturnJob}},
       kNothing,
       {},
       kDescribedFailure,
       0,
       0},
      {"completed after Perform returned (0-1-10-0), not described",
       {{S::kReturnJob}},
       kNothing,
       {{S::kComplete, Failure()}},
       {kFailure},
       0,
       0},
      {"success after Perform returned", {{S::kReturnJob}}, kNothing, {{S::kComplete}}, {}, 0, 0},
      {"cancel after return, job ends cancelled (1-8-4-10-0)",
       {{S::kReturnJob}},
       kNothing,
       {{S::kCancel}, {S::kComplete, Canceled()}},
       kDescribedCancel,
       0,
       1},
      {"cancel after return, job succeeds anyway (4-3 keeps the cancel)",
       {{S::kReturnJob}},
       kNothing,
       {{S::kCancel}, {S::kComplete}},
       {},
       3,
       1},
      {"cancel completes the job at once (1-8-9-10-0)",
       {{S::kReturnJob}},
       kEndsCancelled,
       {{S::kCancel}},
       kDescribedCancel,
       0,
       1},
      {"completed early, cancelled, then returned (0-2-5-3)",
       {{S::kComplete, Failure()}, {S::kCancel}, {S::kReturnJob}},
       kNothing,
       {},
       kDescribedFailure,
       3,
       0},
      {"cancel during Perform, job ends at once (3-6-7-10-0)",
       {{S::kCancel}, {S::kReturnJob}},
       kEndsCancelled,
       {},
       kDescribedCancel,
       0,
       1},
      {"cancel during Perform, job ends later (3-6-4-10-0)",
       {{S::kCancel}, {S::kReturnJob}},
       kNothing,
       {{S::kComplete, Canceled()}},
       kDescribedCancel,
       0,
       1},
      {"cancel during Perform, job succeeds later (3-6-4-3)",
       {{S::kCancel}, {S::kReturnJob}},
       kNothing,
       {{S::kComplete}},
       {},
       3,
       1},
      {"cancel during Perform, job succeeds at once (3-6-7-3)",
       {{S::kCancel}, {S::kReturnJob}},
       kEndsWell,
       {},
       {},
       3,
       1},
      {"cancel during Perform without a job (3-4-10-0)",
       {{S::kCancel}, {S::kReturnNoJob}},
       kNothing,
       {{S::kComplete, Canceled()}},
       kDescribedCancel,
       0,
       0},
      {"cancel, the job succeeds at once (1-8-9-3)",
       {{S::kReturnJob}},
       kEndsWell,
       {{S::kCancel}},
       {},
       3,
       1},
      {"the action throws (0-10-0)",
       {{S::kThrow}},
       kNothing,
       {},
       {kExceptionErrorCode, kFailure},
       0,
       0},
      {"cancel, then the action throws (3-10-0)",
       {{S::kCancel}, {S::kThrow}},
       kNothing,
       {},
       {kExceptionErrorCode, kFailure},
       0,
       0},
      {"completed early, then the action throws (2-10-0)",
       {{S::kComplete, Failure()}, {S::kThrow}},
       kNothing,
       {},
       {kExceptionErrorCode, kFailure},
       0,
       0},
      {"completed early and cancelled, then throws (5-10-0)",
       {{S::kComplete, Failure()}, {S::kCancel}, {S::kThrow}},
       kNothing,
       {},
       {kExceptionErrorCode, kFailure},
       0,
       0},
  };
  // Control, handler and job are new for each case, so a cancel left pending by one case cannot
  // reach the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Describer describer;
    RecordingHandler handler;
    JobControl control;
    std::shared_ptr<FunctionJob> job;
    // The job's Cancel completes the control from inside the control's own cancel call, on the
    // same stack, which checks that the control can be re-entered there. With kNothing the
    // completion has to come from a later step.
    job = std::make_shared<FunctionJob>([&] {
      if (c.on_cancel == kEndsCancelled) control.Completed(Canceled());
      if (c.on_cancel == kEndsWell) control.Completed(Common::Error());
    });
    FunctionAction action([&](ActionHandler& target) -> std::shared_ptr<Job> {
      // The action is given the control, not the client's handler, so the steps below can call
      // control directly.
      EXPECT_EQ(&target, &control);
      for (const Step& step : c.inside) {
        switch (step.kind) {
          case S::kComplete:
            control.Completed(step.error);
            break;
          case S::kCancel:
            control.Cancel();
            break;
          case S::kReturnJob:
            // Returning or throwing ends the script, so such a step has to be the last one in
            // `inside`.
            return job;
          case S::kReturnNoJob:
            return nullptr;
          case S::kThrow:
            // The handler should see this wrapped, as kExceptionErrorCode followed by kFailure,
            // even if the control was completed with a failure before the throw.
            throw Failure();
        }
      }
      return nullptr;
    });
    control.Perform(action, handler, &describer);
    for (const Step& step : c.after) {
      if (step.kind == S::kCancel) control.Cancel();
      if (step.kind == S::kComplete) control.Completed(step.error);
    }
    // Holds even when an early completion is followed by an exception: the two are merged into one
    // delivery, and the exception is what the handler hears.
    EXPECT_EQ(handler.count, 1);
    EXPECT_EQ(handler.codes(), c.codes);
    EXPECT_EQ(control.GetState(), c.end_state);
    if (job) {
      EXPECT_EQ(job->cancels, c.job_cancels);
    }
    if (control.GetState() == JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL) {
      // The pending cancel stops the next run before it starts.
      RecordingHandler next;
      FunctionAction never([](ActionHandler&) -> std::shared_ptr<Job> { return nullptr; });
      control.Perform(never, next, nullptr);
      EXPECT_EQ(never.performs, 0);
      EXPECT_EQ(next.codes(), std::vector<uint32_t>{kCanceledErrorCode});
      // The same code also arises from a cancel during a run, so the recorded function name shows
      // that this error came from the check before the run.
      EXPECT_STREQ(next.error().GetRecord()->function, "PreventiveCancel");
      EXPECT_EQ(control.GetState(), JobControl::STATE_BEGIN);
    }
  }
}

// A cancel on an idle control is remembered rather than lost. The next Perform uses it up: the
// action is not run, the handler hears the cancel, and the control returns to STATE_BEGIN ready
// for a normal run.
TEST(JobControl, CancelBeforePerformStopsTheAction) {
  JobControl control;
  control.Cancel();
  EXPECT_EQ(control.GetState(), JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL);
  RecordingHandler handler;
  FunctionAction action([](ActionHandler&) -> std::shared_ptr<Job> { return nullptr; });
  control.Perform(action, handler, nullptr);
  EXPECT_EQ(action.performs, 0);
  EXPECT_EQ(handler.count, 1);
  EXPECT_EQ(handler.error().GetCode(), kCanceledErrorCode);
  EXPECT_EQ(control.GetState(), JobControl::STATE_BEGIN);
}

// Nothing here catches, so an exception that escaped from Perform would fail the test. The second
// run, with a well-behaved handler, shows that the first one left no state behind.
TEST(JobControl, ThrowingHandlerIsTracedAndTheControlStaysUsable) {
  class Throwing : public ActionHandler {
   public:
    void Completed(const Common::Error&) override { throw Failure(); }
  } throwing;
  JobControl control;
  FunctionAction sync([](ActionHandler& h) -> std::shared_ptr<Job> {
    h.Completed(Common::Error());
    return nullptr;
  });
  control.Perform(sync, throwing, nullptr);
  EXPECT_EQ(control.GetState(), JobControl::STATE_BEGIN);
  RecordingHandler handler;
  control.Perform(sync, handler, nullptr);
  EXPECT_EQ(handler.count, 1);
}

TEST(JobControl, ManyThreadsDeliverExactlyOnce) {
  constexpr int kRuns = 3000;
  // The fixed seed repeats the same delays and cancel choices on every execution; only the thread
  // scheduling varies.
  std::mt19937 random(7);
  for (int run = 0; run < kRuns; ++run) {
    JobControl control;
    RecordingHandler handler;
    // Zero to seven yields on either side shift the completion and the cancel against each other
    // and against the return of Perform.
    const int completer_delay = static_cast<int>(random() % 8);
    const int canceller_delay = static_cast<int>(random() % 8);
    const bool cancel = random() % 2 == 0;
    std::thread completer;
    // Its Cancel does nothing, so once the action has started, the result can come only from the
    // completer thread and is a success.
    auto job = std::make_shared<FunctionJob>(nullptr);
    FunctionAction action([&](ActionHandler& target) -> std::shared_ptr<Job> {
      // Started inside Perform, so the completion may arrive before or after the control has
      // received the job.
      completer = std::thread([&target, completer_delay] {
        for (int i = 0; i < completer_delay; ++i) std::this_thread::yield();
        target.Completed(Common::Error());
      });
      return job;
    });
    std::thread canceller([&] {
      for (int i = 0; i < canceller_delay; ++i) std::this_thread::yield();
      if (cancel) control.Cancel();
    });
    control.Perform(action, handler, nullptr);
    // Both threads use locals of this iteration by reference and must be joined before it ends.
    canceller.join();
    if (completer.joinable()) completer.join();  // none when the cancel came first
    ASSERT_TRUE(handler.Wait());
    ASSERT_EQ(handler.count, 1) << "run " << run;
    const uint32_t state = control.GetState();
    // Without a cancel, or when it stopped the run before the start, the control is idle; a cancel
    // that arrived during or after the run remains pending, because the run itself succeeded.
    ASSERT_TRUE(state == JobControl::STATE_BEGIN ||
                state == JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL)
        << state;
    if (state == JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL) {
      RecordingHandler next;
      // If the action did run again, completer would hold a thread nobody joins, and its
      // destructor would terminate the process.
      control.Perform(action, next, nullptr);  // preventive cancel: no new completer thread
      ASSERT_EQ(next.count, 1);
    }
  }
}

// The table is a bit matrix with 11 source states per target state: bit number = target * 11 +
// source. For 3 to 4 that is 4 * 11 + 3 = 47, which is bit 7 of byte 5. The 11 by 11 matrix needs
// 121 bits; the loop also reads the remaining 7, which would decode to a target of 11 and so must
// be clear.
TEST(JobControl, TransitionTableDecodesToTheDocumentedTransitions) {
  std::vector<std::pair<int, int>> permitted;
  for (int bit = 0; bit < 128; ++bit) {
    if (kJobControlTransitions[bit / 8] & (1 << (bit % 8)))
      permitted.push_back({bit % 11, bit / 11});
  }
  const std::vector<std::pair<int, int>> kExpected = {
      {0, 1}, {0, 2},  {0, 3},  {0, 10}, {1, 8},  {1, 10}, {2, 5},  {2, 10}, {3, 4},
      {3, 5}, {3, 6},  {3, 10}, {4, 3},  {4, 10}, {5, 3},  {5, 10}, {6, 4},  {6, 7},
      {7, 3}, {7, 10}, {8, 4},  {8, 9},  {9, 3},  {9, 10}, {10, 0}, {10, 3}};
  // Decoding yields the pairs grouped by target, while the expected list is ordered by source.
  std::sort(permitted.begin(), permitted.end());
  EXPECT_EQ(permitted, kExpected);
}

}  // namespace
}  // namespace Async
