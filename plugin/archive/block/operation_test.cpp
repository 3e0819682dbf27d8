/*
 * Checks how an operation turns the result of its run, a cancel or a stop into one returned error
 * and one report at a matching level. A scripted operation takes its run as a function, counts how
 * often it is entered and is its own source of events, because its recording handler is a member.
 * The tests call Execute and then compare three things: the run count, the code chain of the
 * returned error and the recorded report. Later tests cover reuse after finishing, a cancel from
 * another thread, exceptions of other types and the default handlers.
 */
#include "plugin/archive/block/operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/report_only_event_handler.h"
#include "plugin/foundation/errors/error.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kTestSite = 0x3D1F6A92C4E07B58;

// The codes of an error's chain, first record first.
std::vector<uint32_t> Codes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  // A successful result has no record, so the walk ends at once and the list is empty; the
  // "succeeds" case expects exactly that.
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    codes.push_back(record->code);
  }
  return codes;
}

// Holds the codes as plain numbers, so checks made after Execute don't depend on how long the
// reported error lives.
struct Reported {
  std::vector<uint32_t> codes;
  int32_t level;
};

class RecordingEventHandler : public testing::ReportOnlyEventHandler {
 public:
  void ReportError(const Common::Error& error, int32_t level) override {
    reported.push_back({Codes(error), level});
  }
  std::vector<Reported> reported;
};

// An operation whose run is `run`; counts its runs.
class ScriptedOperation : public OperationImpl {
 public:
  explicit ScriptedOperation(std::function<Common::Error(ScriptedOperation&)> run)
      : run_(std::move(run)) {
    // Members are built before this body runs, so the handler's address is already valid, and it
    // stays valid as long as the operation does.
    SetEventHandler(&events);
  }
  ArchiveOptions& Options() override { return options_; }

  RecordingEventHandler events;
  std::atomic<int> runs{0};

 protected:
  Common::Error DoExecute() override {
    // Counted before the script is called, so a run that throws counts too; the foreign-exception
    // test relies on this when it expects 2.
    ++runs;
    return run_(*this);
  }

 private:
  // The script receives the operation itself, which lets it call Cancel or Stop in the middle of
  // its own run.
  std::function<Common::Error(ScriptedOperation&)> run_;
  MutableArchiveOptions options_;
};

Common::Error Succeed(ScriptedOperation&) { return {}; }

TEST(Operation, OutcomeOfOneRunByStateAndResult) {
  struct Case {
    const char* name;
    std::function<void(Operation&)> before;
    std::function<Common::Error(ScriptedOperation&)> run;
    int expected_runs;
    std::vector<uint32_t> codes;
    int32_t level;
  };
  const Case cases[] = {
      {"succeeds", [](Operation&) {}, Succeed, 1, {}, kOutcomeCompleted},
      {"returns an error",
       [](Operation&) {},
       [](ScriptedOperation&) { return MakeMetadataCorruptedError(TARVO_ERROR_SITE(kTestSite)); },
       1,
       {kMetadataCorruptedError},
       kOutcomeFailed},
      {"throws",
       [](Operation&) {},
       [](ScriptedOperation&) -> Common::Error {
         // A thrown Common::Error doesn't leave Execute: it becomes the cause under an aborted
         // error, giving two codes, while the returned error in the case above comes back
         // unwrapped with one.
         throw MakeReadError(TARVO_ERROR_SITE(kTestSite), {});
       },
       1,
       {kOperationAbortedError, kReadError},
       kOutcomeFailed},
      {"canceled before",
       [](Operation& operation) { operation.Cancel(); },
       Succeed,
       0,
       {kOperationCanceledError},
       kOutcomeStopped},
      {"stopped before",
       [](Operation& operation) { operation.Stop(); },
       Succeed,
       0,
       {kOperationStoppedError},
       kOutcomeStopped},
      // Another thread's `Cancel` while the run goes on: the run's own result becomes the cause.
      {"canceled during",
       [](Operation&) {},
       [](ScriptedOperation& self) {
         // Calling from inside the run fixes the moment of the cancel, so this case needs no
         // second thread and no timing.
         self.Cancel();
         return MakeMetadataCorruptedError(TARVO_ERROR_SITE(kTestSite));
       },
       1,
       {kOperationCanceledError, kMetadataCorruptedError},
       kOutcomeStopped},
      {"stopped during a successful run",
       [](Operation&) {},
       [](ScriptedOperation& self) {
         self.Stop();
         // The run gives no error, so the stopped error has no cause and the chain holds one code.
         return Common::Error();
       },
       1,
       {kOperationStoppedError},
       kOutcomeStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOperation operation(c.run);
    c.before(operation);
    const Common::Error result = operation.Execute();
    EXPECT_EQ(operation.runs, c.expected_runs);
    EXPECT_EQ(Codes(result), c.codes);
    // An ASSERT, because the next checks index element 0, which must not happen on an empty list.
    ASSERT_EQ(operation.events.reported.size(), 1u);
    EXPECT_EQ(operation.events.reported[0].codes, c.codes);
    EXPECT_EQ(operation.events.reported[0].level, c.level);
  }
}

TEST(Operation, FinishedRunsAgainButStopAndCancelStayInForce) {
  ScriptedOperation operation(Succeed);
  EXPECT_EQ(operation.Execute().GetCode(), 0u);
  EXPECT_EQ(operation.Execute().GetCode(), 0u);
  EXPECT_EQ(operation.runs, 2);
  EXPECT_EQ(operation.GetState(), OperationImpl::kFinished);

  // A cancel after a finished run still counts: both later calls answer canceled and the run count
  // stays at 2.
  operation.Cancel();
  const Common::Error first = operation.Execute();
  const Common::Error second = operation.Execute();
  EXPECT_EQ(operation.runs, 2);
  EXPECT_EQ(Codes(first), (std::vector<uint32_t>{kOperationCanceledError}));
  // Each later outcome is a new error whose cause is the one before.
  EXPECT_EQ(Codes(second),
            (std::vector<uint32_t>{kOperationCanceledError, kOperationCanceledError}));
  ASSERT_EQ(operation.events.reported.size(), 4u);
  EXPECT_EQ(operation.events.reported[0].level, kOutcomeCompleted);
  EXPECT_EQ(operation.events.reported[1].level, kOutcomeCompleted);
  EXPECT_EQ(operation.events.reported[3].level, kOutcomeStopped);
}

// Whenever the `Cancel` lands (before the run, during it, or after `Execute` returned), it is
// never lost: the operation's next `Execute` answers canceled without running.
TEST(Operation, CancelRacingExecuteIsNeverLost) {
  for (int round = 0; round < 500; ++round) {
    ScriptedOperation operation(Succeed);
    // Both threads spin on this flag, so that Execute and Cancel start close together and the 500
    // rounds can meet different interleavings.
    std::atomic<bool> go{false};
    Common::Error raced;
    std::thread runner([&] {
      while (!go.load()) {
      }
      raced = operation.Execute();
    });
    std::thread canceler([&] {
      while (!go.load()) {
      }
      operation.Cancel();
    });
    go.store(true);
    runner.join();
    canceler.join();
    // Either answer is right: 0 when the cancel came too late for this run, canceled when it came
    // in time. Joining both threads first makes it legal to read the result here.
    ASSERT_TRUE(raced.GetCode() == 0 || raced.GetCode() == kOperationCanceledError)
        << std::hex << raced.GetCode();
    // May be 0 or 1 depending on who won, so the next Execute is checked against this value and
    // not a fixed one.
    const int runs = operation.runs;
    EXPECT_EQ(operation.Execute().GetCode(), kOperationCanceledError) << "round " << round;
    EXPECT_EQ(operation.runs, runs);
  }
}

TEST(Operation, ForeignExceptionPropagatesAndLeavesTheOperationRunnable) {
  bool fail = true;
  // Captures the flag by reference, so flipping it below changes what the same script does on its
  // second run.
  ScriptedOperation operation([&](ScriptedOperation&) -> Common::Error {
    if (fail) throw std::runtime_error("out of luck");
    return {};
  });
  EXPECT_THROW(operation.Execute(), std::runtime_error);
  fail = false;
  EXPECT_EQ(operation.Execute().GetCode(), 0u);
  EXPECT_EQ(operation.runs, 2);
}

TEST(Operation, NullHandlersRestoreTheDefaults) {
  ScriptedOperation operation(Succeed);
  EXPECT_EQ(&operation.GetProgressHandler(), &GetDefaultProgressHandler());
  EXPECT_EQ(&operation.GetFilter(), &GetDefaultFilter());
  EXPECT_TRUE(operation.GetFilter().GetItem()->Accept());
  EXPECT_EQ(&operation.GetEventHandler(), &operation.events);
  operation.SetEventHandler(nullptr);
  EXPECT_EQ(&operation.GetEventHandler(), &GetDefaultEventHandler());

  // The default event handler traces each outcome at its level.
  operation.Cancel();
  // Drops records left from earlier work, so the count of 1 below covers this Execute alone.
  skrivo::TakeTraceRecords();
  operation.Execute();
  std::vector<skrivo::TraceRecord> traced = skrivo::TakeTraceRecords();
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, kOutcomeStopped);
  EXPECT_EQ(traced[0].codes, (std::vector<uint32_t>{kOperationCanceledError}));
  ASSERT_FALSE(traced[0].texts.empty());
  EXPECT_EQ(traced[0].texts[0], u"Operation has been canceled.");
}

}  // namespace
}  // namespace ArchiveApi
