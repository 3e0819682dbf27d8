#include "plugin/bridge/internal/batch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/error.h"

namespace AppBackup {
namespace {

using Detail::BatchQueue;
using Posted = BatchQueue::Posted;

constexpr std::uint32_t kFailureCode = 0x15d0130;

// Posts from its own thread; `Wait` returns once the post has returned.
class BlockedPoster {
 public:
  explicit BlockedPoster(BatchQueue& queue)
      : thread_([this, &queue] {
          result_ = queue.Post(batch_);
          done_ = true;
        }) {}
  ~BlockedPoster() {
    if (thread_.joinable()) thread_.join();
  }

  // Gives the post time to get past a full queue if it wrongly could.
  bool StillWaits() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !done_;
  }
  Posted Wait() {
    thread_.join();
    return result_;
  }
  // The batch, when the queue refused it.
  bool KeptItsBatch() const { return batch_ != nullptr; }

 private:
  std::unique_ptr<WriteOperationsBatch> batch_ = std::make_unique<WriteOperationsBatch>();
  Posted result_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::vector<const WriteOperationsBatch*> PostSome(BatchQueue& queue, int count) {
  std::vector<const WriteOperationsBatch*> posted;
  for (int i = 0; i < count; ++i) {
    auto batch = std::make_unique<WriteOperationsBatch>();
    posted.push_back(batch.get());
    EXPECT_NE(queue.Post(batch), Posted::kRefused);
    EXPECT_EQ(batch, nullptr);
  }
  return posted;
}

std::vector<const WriteOperationsBatch*> Addresses(const BatchQueue::Batches& batches) {
  std::vector<const WriteOperationsBatch*> addresses;
  for (const auto& batch : batches) addresses.push_back(batch.get());
  return addresses;
}

// The worker is started by the post that finds it idle, and only by that one.
TEST(BatchQueue, StartsAnIdleWorkerOnceAndHandsBatchesOverInOrder) {
  BatchQueue queue(8);
  auto first = std::make_unique<WriteOperationsBatch>();
  EXPECT_EQ(queue.Post(first), Posted::kStartWorker);
  auto second = std::make_unique<WriteOperationsBatch>();
  EXPECT_EQ(queue.Post(second), Posted::kQueued);
  BatchQueue::Batches taken;
  ASSERT_TRUE(queue.TakeAll(taken));
  EXPECT_EQ(taken.size(), 2u);
  taken.clear();

  const auto posted = PostSome(queue, 3);  // the worker still runs: no start
  ASSERT_TRUE(queue.TakeAll(taken));
  EXPECT_EQ(Addresses(taken), posted);
  taken.clear();
  EXPECT_FALSE(queue.TakeAll(taken));
  auto later = std::make_unique<WriteOperationsBatch>();
  EXPECT_EQ(queue.Post(later), Posted::kStartWorker);
}

// Taken batches keep their places until they start, so the bound holds for batches taken in one
// trip too; a waiting poster goes on once the worker is at half the capacity.
TEST(BatchQueue, APosterWaitsWhileCapacityBatchesWaitEvenWhenTaken) {
  BatchQueue queue(4);
  PostSome(queue, 4);
  BatchQueue::Batches taken;
  ASSERT_TRUE(queue.TakeAll(taken));
  BlockedPoster poster(queue);
  EXPECT_TRUE(poster.StillWaits());
  queue.Started();
  queue.Started();
  EXPECT_EQ(poster.Wait(), Posted::kQueued);
}

TEST(BatchQueue, CloseAndFailureRefuseAWaitingPoster) {
  struct Case {
    const char* label;
    bool fail;
    bool queued_batches_stay;
  };
  const Case kCases[] = {{"close", false, true}, {"failure", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    BatchQueue queue(2);
    PostSome(queue, 2);
    BlockedPoster poster(queue);
    EXPECT_TRUE(poster.StillWaits());
    if (c.fail) {
      queue.Fail(InitError(Common::LineTag{}, kFailureCode));
    } else {
      queue.Close();
    }
    EXPECT_EQ(poster.Wait(), Posted::kRefused);
    EXPECT_TRUE(poster.KeptItsBatch());
    EXPECT_EQ(queue.Failure().GetCode(), c.fail ? kFailureCode : 0u);
    BatchQueue::Batches taken;
    EXPECT_EQ(queue.TakeAll(taken), c.queued_batches_stay);
    auto later = std::make_unique<WriteOperationsBatch>();
    EXPECT_EQ(queue.Post(later), Posted::kRefused);
  }
}

// A poster and a worker racing through many fill-and-drain rounds: a wake-up lost at the
// low-water mark would hang the poster, a reordering would show in the addresses.
TEST(BatchQueue, ManyRoundsKeepOrderAndLoseNoWakeUp) {
  for (const std::uint64_t capacity : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE(capacity);
    constexpr int kBatches = 20000;
    BatchQueue queue(capacity);
    std::vector<const WriteOperationsBatch*> posted;
    posted.reserve(kBatches);
    std::atomic<bool> posting{true};
    std::thread poster([&] {
      for (int i = 0; i < kBatches; ++i) {
        auto batch = std::make_unique<WriteOperationsBatch>();
        posted.push_back(batch.get());
        if (queue.Post(batch) == Posted::kRefused) break;
      }
      posting = false;
    });
    // Batches stay alive until the end, so no address is reused and compared twice.
    BatchQueue::Batches done;
    BatchQueue::Batches taken;
    for (;;) {
      // Read before taking: whatever was posted before it is then in the queue.
      const bool finished = !posting.load();
      if (queue.TakeAll(taken)) {
        for (auto& batch : taken) {
          queue.Started();
          done.push_back(std::move(batch));
        }
        taken.clear();
      } else if (finished) {
        break;
      }
    }
    poster.join();
    EXPECT_EQ(Addresses(done), posted);
  }
}

}  // namespace
}  // namespace AppBackup
