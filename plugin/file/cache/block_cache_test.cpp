#include "plugin/file/cache/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <random>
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

// Hits with no save between them, on this thread and on others, keep their order: at the limit
// the blocks go least recently used first.
TEST(LruBlockCache, HitsOrderTheEvictionsOnEveryThread) {
  auto cache = CreateLruBlockCache(16, 4);
  for (uint32_t block = 0; block < 4; ++block) Save(*cache, 0, block, "x");
  const uint32_t hit_order[] = {2, 0, 3, 1};
  for (const uint32_t block : hit_order) {
    std::thread([&] { EXPECT_TRUE(Cached(*cache, 0, block)); }).join();
    EXPECT_TRUE(Cached(*cache, 0, block));
  }
  // Asking for a block that is gone touches nothing, so each save must evict the one expected.
  for (uint32_t next = 0; next < 4; ++next) {
    Save(*cache, 0, 10 + next, "new");
    EXPECT_FALSE(Cached(*cache, 0, hit_order[next])) << "block " << hit_order[next];
  }
  for (uint32_t block = 10; block < 14; ++block) EXPECT_TRUE(Cached(*cache, 0, block));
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

// Filled buffers are stored like vectors, and the memory of blocks a limited cache lets go
// (replaced, evicted or unregistered) is what it hands out next, its bytes stale.
TEST(LruBlockCache, HandsBackTheMemoryOfBlocksItLetsGo) {
  auto cache = CreateLruBlockCache(4, 2);
  const auto save_filled = [&](uint32_t block, const std::string& text) {
    AppBackup::BlockBuffer buffer = cache->TakeBlockBuffer();
    EXPECT_EQ(buffer.capacity(), 4u);
    std::copy(text.begin(), text.end(), buffer.data());
    const uint8_t* const memory = buffer.data();
    cache->SaveFilledBlock(0, block, buffer, static_cast<uint32_t>(text.size()));
    EXPECT_EQ(buffer.data(), nullptr);
    return memory;
  };
  const auto stale = [](const AppBackup::BlockBuffer& buffer, size_t length) {
    return std::string(buffer.data(), buffer.data() + length);
  };
  const uint8_t* const first = save_filled(0, "AAAA");
  save_filled(0, "aa");  // replaced: the first memory goes back
  char text[2];
  ASSERT_TRUE(cache->ReadBlock(0, 0, reinterpret_cast<uint8_t*>(text), 0, 2));
  EXPECT_EQ(std::string(text, 2), "aa");
  EXPECT_FALSE(Cached(*cache, 0, 1));
  AppBackup::BlockBuffer again = cache->TakeBlockBuffer();
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(stale(again, 4), "AAAA");
  again = AppBackup::BlockBuffer();  // dropped unsaved: back again

  save_filled(1, "BBBB");
  Save(*cache, 0, 2, "CCCC");  // a vector's block evicts block 0, the short "aa"
  EXPECT_FALSE(Cached(*cache, 0, 0));
  AppBackup::BlockBuffer evicted = cache->TakeBlockBuffer();
  EXPECT_EQ(stale(evicted, 2), "aa");
  cache->UnregisterClient(0);  // block 1's memory back; block 2's vector freed
  EXPECT_EQ(stale(cache->TakeBlockBuffer(), 4), "BBBB");

  // Readers holding more than the cache keeps still get whole blocks, from the heap.
  std::vector<AppBackup::BlockBuffer> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(cache->TakeBlockBuffer());
    ASSERT_NE(held.back().data(), nullptr);
    EXPECT_EQ(held.back().capacity(), 4u);
    std::fill_n(held.back().data(), 4, static_cast<uint8_t>(i));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i].data()[3], static_cast<uint8_t>(i));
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
  // A filled buffer's length is checked against the block length and its own capacity; a failed
  // or empty save leaves the buffer with the caller.
  AppBackup::BlockBuffer taken = cache->TakeBlockBuffer();
  EXPECT_EQ(ThrownCode([&] { cache->SaveFilledBlock(0, 1, taken, 17); }),
            AppBackup::kIncorrectBlockLengthError);
  cache->SaveFilledBlock(0, 1, taken, 0);
  EXPECT_NE(taken.data(), nullptr);
  EXPECT_FALSE(Cached(*cache, 0, 1));
  AppBackup::BlockBuffer small = AppBackup::NewHeapBlockBuffer(8);
  EXPECT_EQ(ThrownCode([&] { cache->SaveFilledBlock(0, 1, small, 9); }),
            AppBackup::kIncorrectBlockLengthError);
  EXPECT_NE(small.data(), nullptr);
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

// Saves, hits, misses and unregistering in a random order against the plainest LRU of the same
// limit, on one thread (whose uses are strictly ordered): the cache must hold exactly the blocks
// it holds, with their bytes. Few blocks of several clients crowd the index, so evictions and
// unregistering move keys of long probe runs.
TEST(LruBlockCache, MatchesAPlainLruThroughEvictionsAndUnregistering) {
  for (const uint32_t limit : {1u, 5u, 8u, 23u}) {
    auto cache = CreateLruBlockCache(8, limit);
    std::list<std::pair<uint32_t, uint32_t>> recency;  // most recent first
    const auto find = [&](uint32_t client, uint32_t block) {
      return std::find(recency.begin(), recency.end(), std::make_pair(client, block));
    };
    const auto text = [](uint32_t client, uint32_t block, uint32_t round) {
      return std::to_string(client % 10) + std::to_string(block % 1000) + "@" +
             std::to_string(round % 100);
    };
    std::map<std::pair<uint32_t, uint32_t>, std::string> stored;
    std::mt19937 random(limit);
    const uint32_t blocks[] = {0, 1, 2, 3, 17, 64, 1000, 0xFFFFFFFF};
    for (uint32_t round = 0; round < 4000; ++round) {
      const uint32_t client = random() % 3;
      const uint32_t block = blocks[random() % std::size(blocks)];
      const uint32_t what = random() % 100;
      if (what < 45) {
        const std::string bytes = text(client, block, round);
        if (random() % 2 == 0) {
          Save(*cache, client, block, bytes);
        } else {
          AppBackup::BlockBuffer buffer = cache->TakeBlockBuffer();
          std::copy(bytes.begin(), bytes.end(), buffer.data());
          cache->SaveFilledBlock(client, block, buffer, static_cast<uint32_t>(bytes.size()));
        }
        if (auto at = find(client, block); at != recency.end()) {
          recency.erase(at);
        } else if (recency.size() == limit) {
          stored.erase(recency.back());
          recency.pop_back();
        }
        recency.emplace_front(client, block);
        stored[{client, block}] = bytes;
      } else if (what < 98) {
        char bytes[8] = {};
        const bool hit = cache->ReadBlock(client, block, reinterpret_cast<uint8_t*>(bytes), 0, 1);
        const auto at = find(client, block);
        ASSERT_EQ(hit, at != recency.end()) << "limit " << limit << " round " << round;
        if (!hit) continue;
        recency.splice(recency.begin(), recency, at);
        const std::string& expected = stored[{client, block}];
        ASSERT_TRUE(cache->ReadBlock(client, block, reinterpret_cast<uint8_t*>(bytes), 0,
                                     static_cast<uint32_t>(expected.size())));
        EXPECT_EQ(std::string(bytes, expected.size()), expected);
      } else {
        cache->UnregisterClient(client);
        recency.remove_if([&](const auto& key) { return key.first == client; });
        std::erase_if(stored, [&](const auto& item) { return item.first.first == client; });
      }
    }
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
        } else if (round % 2 == 0) {
          std::vector<uint8_t> data(kBlockBytes, pattern(client, block));
          cache->SaveBlock(client, block, data);
        } else {
          AppBackup::BlockBuffer buffer = cache->TakeBlockBuffer();
          std::fill_n(buffer.data(), kBlockBytes, pattern(client, block));
          cache->SaveFilledBlock(client, block, buffer, kBlockBytes);
        }
      }
      cache->UnregisterClient(client);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Readers of one client miss the same blocks at once and save them on top of each other, in
// vectors and in filled buffers: every hit finds a whole block of the right bytes, and however the
// saves interleave the cache never holds more than its limit.
TEST(LruBlockCache, ThreadsSavingTheSameBlocksAtOnceKeepThemWhole) {
  constexpr uint32_t kBlockBytes = 256;
  constexpr uint32_t kBlocks = 40;
  constexpr uint32_t kLimit = 24;
  constexpr int kThreads = 8;
  auto cache = CreateLruBlockCache(kBlockBytes, kLimit);
  const uint32_t client = cache->RegisterClient();
  const auto pattern = [](uint32_t block, uint32_t at) { return static_cast<uint8_t>(block + at); };
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint8_t bytes[kBlockBytes];
      for (uint32_t round = 0; round < 3000; ++round) {
        const uint32_t block = (round * 13 + static_cast<uint32_t>(t)) % kBlocks;
        if (cache->ReadBlock(client, block, bytes, 0, kBlockBytes)) {
          for (uint32_t at = 0; at < kBlockBytes; ++at) {
            mismatches[t] += bytes[at] != pattern(block, at);
          }
        } else if (round % 2 == 0) {
          std::vector<uint8_t> data(kBlockBytes);
          for (uint32_t at = 0; at < kBlockBytes; ++at) data[at] = pattern(block, at);
          cache->SaveBlock(client, block, data);
        } else {
          AppBackup::BlockBuffer buffer = cache->TakeBlockBuffer();
          for (uint32_t at = 0; at < kBlockBytes; ++at) buffer.data()[at] = pattern(block, at);
          cache->SaveFilledBlock(client, block, buffer, kBlockBytes);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  uint32_t cached = 0;
  for (uint32_t block = 0; block < kBlocks; ++block) cached += Cached(*cache, client, block);
  EXPECT_EQ(cached, kLimit);
}

}  // namespace
