#include "plugin/file/cache/block_cache.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x29D4E7B1C05A3F80;
constexpr uint32_t kNoClient = 0xFFFFFFFF;
// Dropped blocks are kept for reuse while held and spare blocks together number at most the
// limit and this many more: one per reader that misses at the same time.
constexpr size_t kSpareBlocksOverLimit = 4;

// Client id in the high half, block number in the low: the map orders by client, then block.
uint64_t MakeKey(uint32_t client, uint32_t block) { return uint64_t{client} << 32 | block; }

// Hits take the lock shared and only stamp their block with the next tick of a clock, so readers
// on many threads copy side by side; saves and unregistering take it alone. The least recently
// used block is the one with the smallest stamp, found by a scan when a block must go: that
// happens only after a miss, beside reading a whole block.
class LruBlockCache final : public BlockCache {
 public:
  LruBlockCache(uint32_t block_length, uint32_t block_limit)
      : block_length_(block_length), block_limit_(block_limit) {
    if (block_length == 0) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockLengthError,
                                 GetMessageText(kMsgIncorrectBlockLength));
    }
  }

  uint32_t GetBlockLength() const override { return block_length_; }
  uint32_t RegisterClient() override;
  void UnregisterClient(uint32_t client) override;
  bool ReadBlock(uint32_t client, uint32_t block, uint8_t* destination, uint32_t offset,
                 uint32_t length) override;
  void SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) override;
  std::vector<uint8_t> TakeSpareBlock() override;

 private:
  struct Entry {
    std::vector<uint8_t> data;   // changed only under the exclusive lock
    std::atomic<uint64_t> used;  // the clock's tick at the last use: larger is more recent
  };
  using Blocks = std::map<uint64_t, Entry>;

  void Touch(Entry& entry) { entry.used.store(clock_++, std::memory_order_relaxed); }
  void EvictLeastRecent();
  // Both with `lock_` held alone, so the count of held blocks stands still.
  void KeepSpare(std::vector<uint8_t>&& data);
  void DropSparesOverLimit();

  const uint32_t block_length_;
  const uint32_t block_limit_;
  std::shared_mutex lock_;
  Blocks blocks_;
  std::set<uint32_t> clients_;
  std::atomic<uint64_t> clock_{0};
  std::mutex spare_lock_;  // apart from `lock_`, so taking a spare never waits for the readers
  std::vector<std::vector<uint8_t>> spares_;
};

uint32_t LruBlockCache::RegisterClient() {
  std::lock_guard guard(lock_);
  uint32_t candidate = clients_.empty() ? 0 : *clients_.rbegin() + 1;
  while (candidate == kNoClient || clients_.count(candidate) != 0) ++candidate;
  clients_.insert(candidate);
  return candidate;
}

void LruBlockCache::UnregisterClient(uint32_t client) {
  std::lock_guard guard(lock_);
  const auto first = blocks_.lower_bound(MakeKey(client, 0));
  auto last = first;
  std::vector<std::vector<uint8_t>> dropped;
  for (; last != blocks_.end() && (last->first >> 32) == client; ++last) {
    dropped.push_back(std::move(last->second.data));
  }
  blocks_.erase(first, last);
  clients_.erase(client);
  // The next reader's misses fill these instead of fresh pages.
  for (std::vector<uint8_t>& data : dropped) KeepSpare(std::move(data));
}

bool LruBlockCache::ReadBlock(uint32_t client, uint32_t block, uint8_t* destination,
                              uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  std::shared_lock guard(lock_);
  const auto found = blocks_.find(MakeKey(client, block));
  if (found == blocks_.end()) return false;
  Touch(found->second);
  const std::vector<uint8_t>& data = found->second.data;
  if (uint64_t{offset} + length > data.size()) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockPositionError,
                               GetMessageText(kMsgIncorrectBlockPosition));
  }
  std::memcpy(destination, data.data() + offset, length);
  return true;
}

void LruBlockCache::EvictLeastRecent() {
  // The smallest stamp so far stays in a local: each entry's atomic is read once.
  auto oldest = blocks_.begin();
  uint64_t oldest_used = oldest->second.used.load(std::memory_order_relaxed);
  for (auto at = std::next(oldest); at != blocks_.end(); ++at) {
    const uint64_t used = at->second.used.load(std::memory_order_relaxed);
    if (used < oldest_used) {
      oldest = at;
      oldest_used = used;
    }
  }
  std::vector<uint8_t> data = std::move(oldest->second.data);
  blocks_.erase(oldest);
  KeepSpare(std::move(data));
}

void LruBlockCache::KeepSpare(std::vector<uint8_t>&& data) {
  // A shorter block would be zero-filled up to the length again: not worth keeping. A cache
  // without a limit never drops a block to make room, so it keeps none.
  if (data.size() != block_length_ || block_limit_ == 0) return;
  std::lock_guard guard(spare_lock_);
  if (blocks_.size() + spares_.size() < block_limit_ + kSpareBlocksOverLimit) {
    spares_.push_back(std::move(data));
  }
}

void LruBlockCache::DropSparesOverLimit() {
  std::lock_guard guard(spare_lock_);
  while (!spares_.empty() &&
         blocks_.size() + spares_.size() > block_limit_ + kSpareBlocksOverLimit) {
    spares_.pop_back();
  }
}

std::vector<uint8_t> LruBlockCache::TakeSpareBlock() {
  std::lock_guard guard(spare_lock_);
  if (spares_.empty()) return {};
  std::vector<uint8_t> spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

void LruBlockCache::SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) {
  if (data.empty()) return;
  if (data.size() > block_length_) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockLengthError,
                               GetMessageText(kMsgIncorrectBlockLength));
  }
  const uint64_t key = MakeKey(client, block);
  std::lock_guard guard(lock_);
  const auto present = blocks_.find(key);
  if (present == blocks_.end() && block_limit_ != 0 && blocks_.size() >= block_limit_) {
    EvictLeastRecent();
  }
  Entry& entry =
      present != blocks_.end() ? present->second : blocks_.try_emplace(key).first->second;
  KeepSpare(std::exchange(entry.data, std::move(data)));
  data.clear();
  Touch(entry);
  DropSparesOverLimit();
}

}  // namespace

std::unique_ptr<BlockCache> CreateLruBlockCache(uint32_t block_length, uint32_t block_limit) {
  return std::make_unique<LruBlockCache>(block_length, block_limit);
}

}  // namespace AppBackup
