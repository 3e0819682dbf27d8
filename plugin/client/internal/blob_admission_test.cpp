#include "plugin/client/internal/blob_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plugin/async/testing/task_fixtures.h"
#include "plugin/client/batching_client_write_session.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup::Detail {
namespace {

using Concurrency::Task;
using Concurrency::TaskBarrier;
using Concurrency::TaskConsumer;
using Concurrency::testing::Eventually;
using Concurrency::testing::RecordingConsumer;
using error_testing::ExpectThrown;

constexpr std::uint64_t kLimitBytes = 100;

// A blob's first task, which says whose it is.
class StartTask final : public Task {
 public:
  explicit StartTask(std::uint64_t blob) : blob(blob) {}
  void Execute() override {}
  const std::uint64_t blob;
};

// Counts its sleeps; throws once woken when told to.
class CountingWaiter final : public BlobAdmission::Waiter {
 public:
  void BeforeSleep() override { ++sleeps; }
  void AfterWake() override {
    if (fail) throw std::runtime_error("the session ended");
  }
  std::atomic<int> sleeps{0};
  std::atomic<bool> fail{false};
};

// The admission under a mutex, over a queue that keeps the blobs' start tasks as they become
// current.
struct AdmissionFixture {
  std::shared_ptr<RecordingConsumer> queue = std::make_shared<RecordingConsumer>();
  Mutex mutex;
  BlobAdmission admission{kLimitBytes};

  BlobWorkflow Blob(std::uint64_t id) {
    BlobWorkflow workflow;
    workflow.id = id;
    workflow.start_barrier = std::make_shared<TaskBarrier>(std::weak_ptr<TaskConsumer>(queue));
    workflow.start_barrier->SetTarget(std::make_shared<StartTask>(id), true);
    return workflow;
  }
  void AdmitNew(std::uint64_t id, std::uint64_t size, bool held_open, CountingWaiter& waiter) {
    BlobAdmission::Lock lock(mutex);
    admission.AdmitNew(lock, Blob(id), size, held_open, waiter);
  }
  std::vector<std::uint64_t> Started() {
    BlobAdmission::Lock lock(mutex);
    std::vector<std::uint64_t> blobs;
    for (const auto& task : queue->pushed) blobs.push_back(static_cast<StartTask&>(*task).blob);
    return blobs;
  }
};

using Blobs = std::vector<std::uint64_t>;

TEST(BlobAdmission, BlobsBecomeCurrentOneAfterAnotherInTheirOrder) {
  AdmissionFixture f;
  CountingWaiter waiter;
  f.AdmitNew(1, 10, false, waiter);
  f.AdmitNew(2, 10, false, waiter);
  f.AdmitNew(3, 10, false, waiter);
  EXPECT_EQ(f.Started(), (Blobs{1}));
  {
    BlobAdmission::Lock lock(f.mutex);
    f.admission.Finishing(1, false);
  }
  EXPECT_EQ(f.Started(), (Blobs{1, 2}));
  BlobAdmission::Lock lock(f.mutex);
  // Only the current blob may finish.
  EXPECT_EQ(ExpectThrown([&] { f.admission.Finishing(3, false); }).GetCode(), kExpressionErrorCode);
  f.admission.Finishing(2, false);
  f.admission.Finishing(3, false);
  EXPECT_TRUE(f.admission.Idle());
  EXPECT_EQ(waiter.sleeps.load(), 0);
}

// Data beyond the budget waits until data in frames leaves it; the current blob's own appends pass
// whenever none of its data waits, however large.
TEST(BlobAdmission, DataBeyondTheBudgetWaitsForDataToLeaveIt) {
  AdmissionFixture f;
  CountingWaiter waiter;
  f.AdmitNew(1, 0, true, waiter);
  {
    BlobAdmission::Lock lock(f.mutex);
    f.admission.AdmitAppend(lock, 1, 3 * kLimitBytes, waiter);
  }
  std::atomic<bool> admitted{false};
  CountingWaiter other_waiter;
  std::thread other([&] {
    f.AdmitNew(2, 60, false, other_waiter);
    admitted = true;
  });
  EXPECT_TRUE(Eventually([&] { return other_waiter.sleeps.load() == 1; }));
  EXPECT_FALSE(admitted.load());
  {
    BlobAdmission::Lock lock(f.mutex);
    f.admission.AppendApplied(1, 3 * kLimitBytes);
  }
  other.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(f.Started(), (Blobs{1})) << "admitted, the second blob waits behind the first";
}

// The caller keeps the current blob open: the data of the blob behind it cannot drain before the
// caller closes it.
TEST(BlobAdmission, AWaitOnlyTheCallersOwnOpenBlobCouldEndIsRefused) {
  AdmissionFixture f;
  CountingWaiter waiter;
  f.AdmitNew(1, 0, true, waiter);
  f.AdmitNew(2, 60, false, waiter);
  const Common::Error error = ExpectThrown([&] { f.AdmitNew(3, 60, false, waiter); });
  EXPECT_EQ(error.GetCode(), kBlobHeldOpenErrorCode);
  EXPECT_EQ(waiter.sleeps.load(), 0);
  BlobAdmission::Lock lock(f.mutex);
  // Its own appends still pass, however large.
  f.admission.AdmitAppend(lock, 1, 3 * kLimitBytes, waiter);
  f.admission.EndOpen(1);
  EXPECT_FALSE(f.admission.AnyOpen());
  EXPECT_EQ(ExpectThrown([&] { f.admission.FindOpen(1); }).GetCode(), kExpressionErrorCode);
}

TEST(BlobAdmission, AWaitEndsWhenTheSessionCannotGoOn) {
  AdmissionFixture f;
  CountingWaiter waiter;
  f.AdmitNew(1, kLimitBytes, false, waiter);
  CountingWaiter failing;
  failing.fail = true;
  std::atomic<bool> thrown{false};
  std::thread other([&] {
    try {
      f.AdmitNew(2, 1, false, failing);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  EXPECT_TRUE(Eventually([&] { return failing.sleeps.load() == 1; }));
  {
    BlobAdmission::Lock lock(f.mutex);
    f.admission.NotifyWaiters();
  }
  other.join();
  EXPECT_TRUE(thrown.load());
  BlobAdmission::Lock lock(f.mutex);
  f.admission.Finishing(1, false);
  EXPECT_TRUE(f.admission.Idle()) << "the refused blob was never queued";
  EXPECT_EQ(f.queue->pushed.size(), 1u);
}

}  // namespace
}  // namespace AppBackup::Detail
