#include "plugin/file/cache/block_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace {

using error_testing::ThrownCode;

using AppBackup::BlockCache;
using AppBackup::CreateLruBlockCache;

std::vector<uint8_t> BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void Save(BlockCache& cache, uint32_t client, uint32_t block, const std::string& text) {
  std::vector<uint8_t> data = BytesOf(text);
  cache.SaveBlock(client, block, data);
  EXPECT_TRUE(data.empty());
}

bool Cached(BlockCache& cache, uint32_t client, uint32_t block) {
  uint8_t byte = 0;
  return cache.ReadBlock(client, block, &byte, 0, 1);
}

TEST(LruBlockCache, EvictsTheLeastRecentlyUsedBlock) {
  auto cache = CreateLruBlockCache(16, 2);
  const uint32_t client = cache->RegisterClient();
  Save(*cache, client, 0, "A");
  Save(*cache, client, 1, "B");
  EXPECT_TRUE(Cached(*cache, client, 0));
  Save(*cache, client, 2, "C");
  EXPECT_TRUE(Cached(*cache, client, 0));
  EXPECT_FALSE(Cached(*cache, client, 1));
  EXPECT_TRUE(Cached(*cache, client, 2));
}

TEST(LruBlockCache, ReplacingABlockMakesItRecentAndEvictsNothing) {
  auto cache = CreateLruBlockCache(16, 2);
  Save(*cache, 0, 0, "A");
  Save(*cache, 0, 1, "B");
  Save(*cache, 0, 0, "new A");
  char text[5];
  ASSERT_TRUE(cache->ReadBlock(0, 0, reinterpret_cast<uint8_t*>(text), 0, 5));
  EXPECT_EQ(std::string(text, 5), "new A");
  Save(*cache, 0, 2, "C");  // the replacement made A the most recent: B goes
  EXPECT_FALSE(Cached(*cache, 0, 1));
  EXPECT_TRUE(Cached(*cache, 0, 0));
  EXPECT_TRUE(Cached(*cache, 0, 2));
}

// Full-length blocks the cache lets go come back for reuse, a few beyond the limit at most;
// shorter ones do not, and a cache without a limit keeps none.
TEST(LruBlockCache, HandsBackTheMemoryOfFullBlocksItLetsGo) {
  auto cache = CreateLruBlockCache(4, 2);
  EXPECT_TRUE(cache->TakeSpareBlock().empty());
  Save(*cache, 0, 0, "AAAA");
  Save(*cache, 0, 0, "aaaa");  // replaced
  EXPECT_EQ(cache->TakeSpareBlock(), BytesOf("AAAA"));
  EXPECT_TRUE(cache->TakeSpareBlock().empty());
  Save(*cache, 0, 1, "BB");
  Save(*cache, 0, 2, "CCCC");  // evicts block 0
  EXPECT_EQ(cache->TakeSpareBlock(), BytesOf("aaaa"));
  Save(*cache, 0, 3, "DDDD");  // evicts the short block 1
  EXPECT_TRUE(cache->TakeSpareBlock().empty());
  cache->UnregisterClient(0);
  EXPECT_EQ(cache->TakeSpareBlock().size(), 4u);
  EXPECT_EQ(cache->TakeSpareBlock().size(), 4u);
  EXPECT_TRUE(cache->TakeSpareBlock().empty());

  for (uint32_t block = 0; block < 40; ++block) Save(*cache, 1, block, "EEEE");
  int spares = 0;
  while (!cache->TakeSpareBlock().empty()) ++spares;
  EXPECT_GT(spares, 0);
  EXPECT_LT(spares, 38) << "every evicted block was kept";
  EXPECT_TRUE(Cached(*cache, 1, 39));  // what the cache holds is untouched

  auto unlimited = CreateLruBlockCache(4, 0);
  Save(*unlimited, 0, 0, "AAAA");
  Save(*unlimited, 0, 0, "aaaa");
  unlimited->UnregisterClient(0);
  EXPECT_TRUE(unlimited->TakeSpareBlock().empty());
}

TEST(LruBlockCache, ChecksLengthsAndRanges) {
  EXPECT_EQ(ThrownCode([] { CreateLruBlockCache(0, 5); }), AppBackup::kIncorrectBlockLengthError);
  EXPECT_EQ(ThrownCode([] { CreateLruBlockCache(0, 0); }), AppBackup::kIncorrectBlockLengthError);

  auto cache = CreateLruBlockCache(16, 0);
  std::vector<uint8_t> too_long(17, 'x');
  EXPECT_EQ(ThrownCode([&] { cache->SaveBlock(0, 0, too_long); }),
            AppBackup::kIncorrectBlockLengthError);
  EXPECT_EQ(too_long.size(), 17u);
  Save(*cache, 0, 0, std::string(16, 'x'));

  std::vector<uint8_t> empty;
  cache->SaveBlock(0, 1, empty);
  EXPECT_FALSE(Cached(*cache, 0, 1));
  uint8_t buffer[8];
  EXPECT_TRUE(cache->ReadBlock(0, 7, buffer, 0, 0));  // length 0: no lookup at all

  EXPECT_TRUE(cache->ReadBlock(0, 0, buffer, 10, 6));
  EXPECT_EQ(ThrownCode([&] { cache->ReadBlock(0, 0, buffer, 10, 7); }),
            AppBackup::kIncorrectBlockPositionError);
  EXPECT_EQ(ThrownCode([&] { cache->ReadBlock(0, 0, buffer, 0xFFFFFFFF, 2); }),
            AppBackup::kIncorrectBlockPositionError);
  EXPECT_TRUE(Cached(*cache, 0, 0));
}

TEST(LruBlockCache, ALimitOfZeroNeverEvicts) {
  auto cache = CreateLruBlockCache(4, 0);
  for (uint32_t block = 0; block < 1000; ++block) Save(*cache, 0, block, "data");
  for (uint32_t block = 0; block < 1000; ++block) EXPECT_TRUE(Cached(*cache, 0, block));
}

TEST(LruBlockCache, IssuesClientIdsAfterTheLargest) {
  auto cache = CreateLruBlockCache(4, 0);
  EXPECT_EQ(cache->RegisterClient(), 0u);
  EXPECT_EQ(cache->RegisterClient(), 1u);
  for (int i = 2; i <= 5; ++i) cache->RegisterClient();
  for (uint32_t id : {2u, 3u, 4u}) cache->UnregisterClient(id);
  EXPECT_EQ(cache->RegisterClient(), 6u);  // ids 0, 1 and 5 are registered

  for (uint32_t id : {0u, 1u, 5u, 6u}) cache->UnregisterClient(id);
  EXPECT_EQ(cache->RegisterClient(), 0u);  // none registered
}

TEST(LruBlockCache, UnregisteringDropsOnlyThatClientsBlocks) {
  auto cache = CreateLruBlockCache(4, 0);
  const uint32_t first = cache->RegisterClient();
  const uint32_t second = cache->RegisterClient();
  for (uint32_t block : {0u, 1u, 0xFFFFFFFFu}) {
    Save(*cache, first, block, "one");
    Save(*cache, second, block, "two");
  }
  cache->UnregisterClient(first);
  for (uint32_t block : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(Cached(*cache, first, block));
    EXPECT_TRUE(Cached(*cache, second, block));
  }
}

// Readers on several threads hit, miss and save against a limit that keeps evicting; each block's
// bytes name their client and number, so a torn or misplaced copy shows. Built with TSan, it also
// checks the locking.
TEST(LruBlockCache, ThreadsHitAndSaveSideBySide) {
  constexpr uint32_t kBlockBytes = 64;
  constexpr int kThreads = 8;
  auto cache = CreateLruBlockCache(kBlockBytes, 24);
  const auto pattern = [](uint32_t client, uint32_t block) {
    return static_cast<uint8_t>(client * 31 + block);
  };
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t client = cache->RegisterClient();
      uint8_t bytes[kBlockBytes];
      for (uint32_t round = 0; round < 2000; ++round) {
        const uint32_t block = round * 7 % 5;
        if (cache->ReadBlock(client, block, bytes, 0, kBlockBytes)) {
          for (uint8_t byte : bytes) mismatches[t] += byte != pattern(client, block);
        } else {
          std::vector<uint8_t> data(kBlockBytes, pattern(client, block));
          cache->SaveBlock(client, block, data);
        }
      }
      cache->UnregisterClient(client);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
