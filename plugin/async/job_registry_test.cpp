/*
 * Checks how JobRegistry and JobPool deliver completions and shut down, using actions whose
 * completion target the test keeps or completes on the spot. The registry hands each action a
 * control; completing it reaches Forwarding, which passes the result to that record's client. A
 * shutdown handler is told once no record is left: a hard shutdown cancels the running jobs first,
 * a soft one lets them end by themselves. The pool tests add the choice between a client's handler
 * and the default one.
 */
#include "plugin/async/internal/job_registry.h"

#include <gtest/gtest.h>

#include <chrono>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/job_pool.h"
#include "plugin/async/testing/job_fixtures.h"
#include "plugin/async/testing/task_fixtures.h"
#include "plugin/foundation/errors/error.h"

namespace Async {
namespace {

using AppBackup::Concurrency::testing::FinishesWithin;
using testing::FunctionAction;
using testing::FunctionJob;
using testing::RecordingHandler;

using HandlerRegistry = JobRegistry<std::shared_ptr<ActionHandler>>;

// Passes each completion to the record's own handler.
class Forwarding : public HandlerRegistry::CompletionHandler {
 public:
  void Completed(const Common::Error& error,
                 const std::shared_ptr<ActionHandler>& handler) override {
    handler->Completed(error);
  }
};

// The member order matters: registry is built from owner, so owner has to be constructed before it
// and destroyed after it.
struct RegistryFixture {
  CommonDescriptiveEntity owner{Common::LineTag{1, "owner", "Owner", 1}, u"Test owner"};
  HandlerRegistry registry{owner};
  Forwarding forwarding;
};

TEST(JobRegistry, HardShutdownCancelsRunningRecordsInOrder) {
  RegistryFixture f;
  std::vector<int> cancelled;
  // Sized in advance because each action fills its slot by index, and the job's cancel callback
  // reads it later.
  std::vector<ActionHandler*> controls(3);
  std::vector<std::shared_ptr<RecordingHandler>> clients;
  for (int i = 0; i < 3; ++i) {
    // Cancelling completes the record on the same stack, so the hard shutdown below has finished
    // by the time Shutdown returns. The index is copied, since the callback runs after the loop is
    // over.
    auto job = std::make_shared<FunctionJob>([&, i] {
      cancelled.push_back(i);
      controls[i]->Completed(MakeCancelError(Common::LineTag{}));
    });
    FunctionAction action([&, i, job](ActionHandler& control) -> std::shared_ptr<Job> {
      controls[i] = &control;
      return job;
    });
    clients.push_back(std::make_shared<RecordingHandler>());
    f.registry.Perform(action, clients.back(), f.forwarding);
  }
  RecordingHandler shutdown;
  auto job = f.registry.Shutdown(shutdown, true);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Describe().text, u"ASYNC: Job registry hard shutdown job.");
  // Jobs are cancelled in the order in which they were started.
  EXPECT_EQ(cancelled, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(shutdown.count, 1);
  EXPECT_FALSE(shutdown.error().HasError());
  for (const auto& client : clients) {
    EXPECT_EQ(client->count, 1);
    // The whole chain is searched, as the cancel code need not be the outermost one.
    EXPECT_TRUE(ChainHasCode(client->error(), kCanceledErrorCode));
  }

  SCOPED_TRACE("after the shutdown");
  auto refused = std::make_shared<RecordingHandler>();
  FunctionAction never([](ActionHandler&) -> std::shared_ptr<Job> { return nullptr; });
  // A refused Perform still returns a non-null result; the refusal itself goes to the client's
  // handler, described with the owner's text.
  EXPECT_TRUE(f.registry.Perform(never, refused, f.forwarding));
  EXPECT_EQ(never.performs, 0);
  EXPECT_EQ(refused->codes(),
            (std::vector<uint32_t>{kDescribedErrorCode, kRegistryStoppingErrorCode}));
  EXPECT_EQ(refused->error().GetText(), u"Test owner");

  RecordingHandler second;
  // Unlike a refused Perform, a repeated Shutdown returns null, and its handler hears the error
  // before the call returns.
  EXPECT_EQ(f.registry.Shutdown(second, true), nullptr);
  EXPECT_EQ(second.codes(), std::vector<uint32_t>{kInvalidResultErrorCode});
  const ErrorRecord* record = second.error().GetRecord();
  EXPECT_EQ(record->operations->GetNumberParameter(record, "TraceLevel"), 1u);
}

// With no record to wait for, the handler is completed inside the call, yet a job is still
// returned, and its description follows the `hard` argument.
TEST(JobRegistry, ShutdownOfAnIdleRegistryCompletesAtOnce) {
  RegistryFixture f;
  RecordingHandler shutdown;
  auto job = f.registry.Shutdown(shutdown, false);
  EXPECT_EQ(shutdown.count, 1);
  EXPECT_EQ(job->Describe().text, u"ASYNC: Job registry soft shutdown job.");
}

TEST(JobRegistry, SoftShutdownWaitsForTheLastRecord) {
  RegistryFixture f;
  ActionHandler* control = nullptr;
  auto job = std::make_shared<FunctionJob>(nullptr);
  FunctionAction action([&](ActionHandler& c) -> std::shared_ptr<Job> {
    control = &c;
    return job;
  });
  auto client = std::make_shared<RecordingHandler>();
  f.registry.Perform(action, client, f.forwarding);
  RecordingHandler shutdown;
  f.registry.Shutdown(shutdown, false);
  EXPECT_EQ(job->cancels, 0);
  EXPECT_EQ(shutdown.count, 0);
  // Ending the only record completes both the client and the waiting shutdown within this call.
  control->Completed(Common::Error());
  EXPECT_EQ(shutdown.count, 1);
  EXPECT_EQ(client->count, 1);
}

// Forwarding lets the client's exception pass into the registry, which must drop the record all
// the same; a record left behind would keep the shutdown's count at 0.
TEST(JobRegistry, AThrowingClientHandlerStillLeavesTheRegistry) {
  class Throwing : public ActionHandler {
   public:
    void Completed(const Common::Error&) override { throw std::runtime_error("client broke"); }
  };
  RegistryFixture f;
  FunctionAction sync([](ActionHandler& c) -> std::shared_ptr<Job> {
    c.Completed(Common::Error());
    return nullptr;
  });
  f.registry.Perform(sync, std::make_shared<Throwing>(), f.forwarding);
  RecordingHandler shutdown;
  f.registry.Shutdown(shutdown, true);
  EXPECT_EQ(shutdown.count, 1) << "nothing left running";
}

TEST(JobPool, HardShutdownOfAnIdlePoolReturnsAtOnce) {
  JobPool pool(Common::LineTag{1, "pool", "JobPool", 1}, "Test pool", nullptr);
  // An idle pool has no ending job to wake a waiting shutdown, so the call is run under a time
  // limit.
  FinishesWithin(std::chrono::seconds(30), "HardShutdown of an idle pool",
                 [&] { pool.HardShutdown(); });
}

TEST(JobPool, RoutesCompletionsToTheClientOrTheDefaultHandler) {
  // Declared before the pool, which is given its address and so must be destroyed first.
  RecordingHandler fallback;
  JobPool pool(Common::LineTag{1, "pool", "JobPool", 1}, "Test pool", &fallback);
  FunctionAction fail([](ActionHandler& c) -> std::shared_ptr<Job> {
    c.Completed(InitError(Common::LineTag{}, 0x1230001));
    return nullptr;
  });
  auto client = std::make_shared<RecordingHandler>();
  pool.Perform(fail, client);
  // Without a client the completion goes to the pool's default handler; the counts of 1 show that
  // neither handler hears the other's result.
  pool.Perform(fail, nullptr);
  EXPECT_EQ(client->count, 1);
  EXPECT_EQ(fallback.count, 1);
  EXPECT_TRUE(ChainHasCode(fallback.error(), 0x1230001));
  pool.HardShutdown();
}

}  // namespace
}  // namespace Async
