/*
 * Checks the pool's limits, waiting, error handling and block cache by comparing its accounting
 * figures after each step. Fixed memory sources replace the machine's figures, so the calculated
 * limits are the same on every machine. The tests of waiting run a second reservation on another
 * thread, first see it time out, then release or fail something and expect it to finish.
 */
#include "plugin/async/memory_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "plugin/foundation/errors/error.h"

namespace AppBackup::Concurrency {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMiB = 1048576;

// Half of the available memory is far above the 64 MiB headroom, so the headroom is used in full.
void PlentyOfMemory(MemoryInfo& info) {
  info.physical = 64ull << 30;
  info.available = 16ull << 30;
}

// Below the threshold of 128 MiB, where the pool takes the full headroom without halving the
// available memory.
void LittleMemory(MemoryInfo& info) {
  info.physical = 1ull << 30;
  info.available = 100 * kMiB;
}

TEST(MemoryPool, CreationClampsItsSettings) {
  struct Case {
    uint32_t percentage, minimum, maximum;
    uint32_t expected_percentage, expected_minimum, expected_maximum;
  };
  const Case kCases[] = {
      {50, 64 * kMiB, 256 * kMiB, 50, 64 * kMiB, 256 * kMiB},
      {0, 0, 256 * kMiB, 5, 0, 256 * kMiB},
      {4, 0, 256 * kMiB, 5, 0, 256 * kMiB},
      {5, 0, 256 * kMiB, 5, 0, 256 * kMiB},
      {99, 0, 256 * kMiB, 99, 0, 256 * kMiB},
      {100, 0, 256 * kMiB, 100, 0, 256 * kMiB},
      {250, 0, 256 * kMiB, 100, 0, 256 * kMiB},
      {50, 0, 1 * kMiB, 50, 0, 10 * kMiB},
      {50, 300 * kMiB, 256 * kMiB, 50, 256 * kMiB, 256 * kMiB},
      {50, 20 * kMiB, 1 * kMiB, 50, 10 * kMiB, 10 * kMiB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.percentage << "% " << c.minimum << ".." << c.maximum);
    auto pool = CreateMemoryPool(262144, c.percentage, c.minimum, c.maximum, PlentyOfMemory);
    const MemoryPoolFigures figures = TEST_GetMemoryPoolFigures(*pool);
    EXPECT_EQ(figures.BlockSize, 262144u);
    EXPECT_EQ(figures.percentage, c.expected_percentage);
    EXPECT_EQ(figures.Minimum, c.expected_minimum);
    EXPECT_EQ(figures.Maximum, c.expected_maximum);
    EXPECT_EQ(figures.Limit, 0u) << "only a reservation calculates the limit";
  }
}

TEST(MemoryPool, FirstReservationOfTheSessionDefaults) {
  for (MemoryInfoSource memory : {PlentyOfMemory, LittleMemory}) {
    auto pool = CreateMemoryPool(262144, 50, 64 * kMiB, 256 * kMiB, memory);
    auto chunk = pool->Reserve(kMiB);
    ASSERT_TRUE(chunk);
    const MemoryPoolFigures figures = TEST_GetMemoryPoolFigures(*pool);
    // The target is the 64 MiB headroom and half of it is 32 MiB, so the minimum of 64 MiB becomes
    // the cap: 67108864. A twentieth, 3355443, is the overhead allowance and the rest is the
    // limit. Both memory sources lead to the same headroom and so to the same figures.
    EXPECT_EQ(figures.Limit, 63753421u);
    EXPECT_EQ(figures.OverheadLimit, 3355443u);
    EXPECT_EQ(figures.Reserved, kMiB);
  }
}

TEST(MemoryPool, ReservationsBeyondTheBudget) {
  auto pool = CreateMemoryPool(65536, 100, 0, 10 * kMiB, PlentyOfMemory);
  // The cap is 10 MiB and the limit 9961472, which leaves too little for another 2 MiB.
  auto big = pool->Reserve(9 * kMiB);
  EXPECT_EQ(pool->TryReserve(2 * kMiB), nullptr) << "would exceed the limit";
  try {
    // Above the cap and above what is reserved, so the pool would have to take 100 MiB of new
    // memory. That is over the 64 MiB allowed in one step, so it throws at once and does not wait.
    pool->Reserve(100 * kMiB);
    FAIL() << "granted more than the pool can ever have";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kOutOfMemoryErrorCode);
    EXPECT_EQ(error.GetText(), u"Not enough memory.");
  }
  try {
    // One byte more than the reservation. The chunk's own share is checked before the pool looks
    // for memory.
    big->ObtainBuffer(9 * kMiB + 1);
    FAIL() << "a buffer beyond the chunk";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kOutOfMemoryErrorCode);
    EXPECT_STREQ(error.GetRecord()->function, "ObtainBuffer");
  }
}

TEST(MemoryPool, AWaitingReservationIsWokenByAChunkRelease) {
  auto pool = CreateMemoryPool(65536, 100, 0, 10 * kMiB, PlentyOfMemory);
  auto held = pool->Reserve(9 * kMiB);
  auto waiter = std::async(std::launch::async, [&] { return pool->Reserve(2 * kMiB) != nullptr; });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  held.reset();
  // Five seconds is shorter than the pool's wait of ten, so a waiter that merely ran into its
  // timeout would fail here.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "woken at once, not after 10 s";
  EXPECT_TRUE(waiter.get());
}

TEST(MemoryPool, AWaitingReservationIsWokenByADetachedBufferRelease) {
  auto pool = CreateMemoryPool(65536, 100, 0, 10 * kMiB, PlentyOfMemory);
  std::unique_ptr<Buffer> detached;
  {
    auto chunk = pool->Reserve(9 * kMiB);
    // Takes the whole reservation out of the chunk, which then has nothing to remit at the end of
    // this block.
    detached = chunk->ObtainDetachedBuffer(9 * kMiB);
  }
  EXPECT_EQ(TEST_GetMemoryPoolFigures(*pool).Reserved, 9 * kMiB) << "the buffer keeps its share";
  auto waiter = std::async(std::launch::async, [&] { return pool->Reserve(2 * kMiB) != nullptr; });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  detached.reset();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(MemoryPool, SetErrorWakesWaitersAndKeepsTheFirstError) {
  auto pool = CreateMemoryPool(65536, 100, 0, 10 * kMiB, PlentyOfMemory);
  auto held = pool->Reserve(9 * kMiB);
  auto waiter = std::async(std::launch::async, [&]() -> uint32_t {
    try {
      pool->Reserve(2 * kMiB);
      // Zero stands for a granted reservation and makes the comparison with the error code fail.
      return 0;
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  pool->SetError(InitError(Common::LineTag{}, 0x1230001));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0x1230001u);
  pool->SetError(InitError(Common::LineTag{}, 0x1230002));
  try {
    // Throws even though a single byte would fit, because the stored error is tested before the
    // budget.
    pool->TryReserve(1);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x1230001u);
  }
}

TEST(MemoryPool, BlocksOfTheBlockSizeAreReused) {
  auto pool = CreateMemoryPool(65536, 100, 0, 10 * kMiB, PlentyOfMemory);
  auto chunk = pool->Reserve(kMiB);
  void* first_memory;
  {
    auto buffer = chunk->ObtainBuffer(65536);
    EXPECT_EQ(buffer->GetDataSize(), 65536u);
    first_memory = buffer->GetData();
    EXPECT_EQ(TEST_GetMemoryPoolFigures(*pool).Used, 65536u);
  }
  MemoryPoolFigures figures = TEST_GetMemoryPoolFigures(*pool);
  EXPECT_EQ(figures.FreeBlocks, 1u);
  EXPECT_EQ(figures.Used, 0u);
  auto again = chunk->ObtainBuffer(65536);
  // The same address shows that the block came from the cache and was not allocated again.
  EXPECT_EQ(again->GetData(), first_memory);
  EXPECT_EQ(TEST_GetMemoryPoolFigures(*pool).FreeBlocks, 0u);
  auto other = chunk->ObtainBuffer(1000);  // not a block: never cached
  other.reset();
  EXPECT_EQ(TEST_GetMemoryPoolFigures(*pool).FreeBlocks, 0u);
}

TEST(MemoryPool, TheCacheIsTrimmedToTheLimit) {
  constexpr uint32_t kBlock = 65536;
  auto pool = CreateMemoryPool(kBlock, 5, 0, 10 * kMiB, PlentyOfMemory);
  std::vector<std::unique_ptr<Buffer>> detached;
  {
    auto chunk = pool->Reserve(4 * kMiB);  // above the cap of 512 KiB: the limit is the request
    ASSERT_EQ(TEST_GetMemoryPoolFigures(*pool).Limit, 4 * kMiB);
    std::vector<std::unique_ptr<Buffer>> attached;
    // The 16 detached and 48 attached blocks of 64 KiB use up the 4 MiB exactly. At the end of the
    // scope the attached ones go before the chunk, each while the total equals the limit, which
    // still allows caching.
    for (int i = 0; i < 16; ++i) detached.push_back(chunk->ObtainDetachedBuffer(kBlock));
    for (int i = 0; i < 48; ++i) attached.push_back(chunk->ObtainBuffer(kBlock));
  }
  MemoryPoolFigures figures = TEST_GetMemoryPoolFigures(*pool);
  ASSERT_EQ(figures.FreeBlocks, 48u) << "released within the limit: cached";
  ASSERT_EQ(figures.Reserved, kMiB) << "only the detached buffers";
  // Fitting reservations skip the recalculation ten times; the eleventh finds the cap (512 KiB)
  // below what is reserved, lowers the limit to it and trims the cache.
  for (int i = 0; i < 10; ++i) ASSERT_NE(pool->TryReserve(kBlock), nullptr);
  EXPECT_EQ(pool->TryReserve(kBlock), nullptr);
  figures = TEST_GetMemoryPoolFigures(*pool);
  EXPECT_EQ(figures.Limit, kMiB);
  EXPECT_EQ(figures.FreeBlocks, 0u);
  EXPECT_LE(uint64_t{figures.FreeBlocks} * kBlock + figures.Used - figures.Overhead, figures.Limit);
}

TEST(MemoryPool, OverheadIsHandedOutBeyondTheLimitForSmallBuffers) {
  auto pool = CreateMemoryPool(262144, 50, 64 * kMiB, 256 * kMiB, PlentyOfMemory);
  auto chunk = pool->Reserve(kMiB);
  auto small = chunk->ObtainBuffer(4096);
  // Smaller than a block and within the allowance of 3355443 bytes, so it is counted as overhead
  // although the limit has plenty of room.
  EXPECT_EQ(TEST_GetMemoryPoolFigures(*pool).Overhead, 4096u);
  small.reset();
  const MemoryPoolFigures figures = TEST_GetMemoryPoolFigures(*pool);
  EXPECT_EQ(figures.Overhead, 0u);
  EXPECT_EQ(figures.Used, 0u);
}

TEST(MemoryPool, ManyThreadsReserveAndReleaseWithinTheBudget) {
  auto pool = CreateMemoryPool(65536, 100, 0, 10 * kMiB, PlentyOfMemory);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 200; ++i) {
        // Eight threads ask for 16 MiB in total against a cap of 10 MiB, so at most five chunks
        // live at once and the other threads have to wait.
        auto chunk = pool->Reserve(2 * kMiB);
        auto a = chunk->ObtainBuffer(65536);
        auto b = chunk->ObtainBuffer(1000);
        // Locals are destroyed in reverse order, so the three buffers go back before the thread
        // drops its chunk.
        auto c = chunk->ObtainDetachedBuffer(65536);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const MemoryPoolFigures figures = TEST_GetMemoryPoolFigures(*pool);
  // Zero after 1600 rounds means that each reservation, attached buffer and detached buffer was
  // given back exactly once. Cached blocks may remain, so FreeBlocks is not compared.
  EXPECT_EQ(figures.Reserved, 0u);
  EXPECT_EQ(figures.Used, 0u);
  EXPECT_EQ(figures.Overhead, 0u);
}

}  // namespace
}  // namespace AppBackup::Concurrency
