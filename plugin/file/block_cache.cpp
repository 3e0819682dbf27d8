/*
 * Keeps data blocks in memory for several clients and, at a block limit, lets the least recently
 * used one go. A map finds a block by its key and a list holds the same keys in order of use; each
 * map entry points at its list element, so a hit or a save moves it to the front without a search.
 * One mutex guards the map, the list and the client ids, and is held while bytes are copied out.
 */
#include "plugin/file/block_cache.h"

#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace AppBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x29D4E7B1C05A3F80;
constexpr uint32_t kNoClient = 0xFFFFFFFF;

// Client id in the high half, block number in the low: the map orders by client, then block.
uint64_t MakeKey(uint32_t client, uint32_t block) { return uint64_t{client} << 32 | block; }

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

 private:
  using Usage = std::list<uint64_t>;  // front: most recently used
  struct Entry {
    std::vector<uint8_t> data;
    // Stays valid while other elements are inserted, erased or spliced, as list iterators do; it
    // must be erased together with the entry.
    Usage::iterator usage;
  };

  const uint32_t block_length_;
  // 0 means no limit: nothing is evicted.
  const uint32_t block_limit_;
  std::recursive_mutex lock_;
  std::map<uint64_t, Entry> blocks_;
  Usage usage_;
  std::set<uint32_t> clients_;
};

uint32_t LruBlockCache::RegisterClient() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // One past the highest id in use: with 0 and 2 registered the next is 3. After 0xFFFFFFFE the
  // candidate is the reserved id, so it wraps to 0 and the loop looks for the first free id.
  uint32_t candidate = clients_.empty() ? 0 : *clients_.rbegin() + 1;
  while (candidate == kNoClient || clients_.count(candidate) != 0) ++candidate;
  clients_.insert(candidate);
  return candidate;
}

void LruBlockCache::UnregisterClient(uint32_t client) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A client's keys are adjacent in the map: client 1 starts at 0x100000000 and ends before
  // 0x200000000. The list elements go first, while the entries that point at them still exist.
  const auto first = blocks_.lower_bound(MakeKey(client, 0));
  auto last = first;
  for (; last != blocks_.end() && (last->first >> 32) == client; ++last) {
    usage_.erase(last->second.usage);
  }
  blocks_.erase(first, last);
  clients_.erase(client);
}

bool LruBlockCache::ReadBlock(uint32_t client, uint32_t block, uint8_t* destination,
                              uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto found = blocks_.find(MakeKey(client, block));
  if (found == blocks_.end()) return false;
  // Comes before the range check, so a read that throws still makes the block the most recent.
  usage_.splice(usage_.begin(), usage_, found->second.usage);
  const std::vector<uint8_t>& data = found->second.data;
  // Added in 64 bits: offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and pass.
  if (uint64_t{offset} + length > data.size()) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockPositionError,
                               GetMessageText(kMsgIncorrectBlockPosition));
  }
  std::memcpy(destination, data.data() + offset, length);
  return true;
}

void LruBlockCache::SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) {
  if (data.empty()) return;
  if (data.size() > block_length_) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockLengthError,
                               GetMessageText(kMsgIncorrectBlockLength));
  }
  const uint64_t key = MakeKey(client, block);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto present = blocks_.find(key);
  if (present != blocks_.end()) {
    // Replacing a block leaves the count unchanged, so nothing is evicted even at the limit.
    usage_.splice(usage_.begin(), usage_, present->second.usage);
    present->second.data = std::move(data);
    data.clear();
    return;
  }
  Usage::iterator usage;
  if (block_limit_ != 0 && blocks_.size() >= block_limit_) {
    // The least recently used block goes; its usage element is reused for the new key.
    usage = std::prev(usage_.end());
    const auto evicted = blocks_.find(*usage);
    if (evicted == blocks_.end()) {
      SafeAssertFailed("iterToRemove != itemsEnd", __FILE__, __LINE__);
      return;
    }
    blocks_.erase(evicted);
    *usage = key;
    // With a limit of 2 and the list B, A, saving C erases A's block, and A's element becomes C at
    // the front: C, B.
    usage_.splice(usage_.begin(), usage_, usage);
  } else {
    usage = usage_.insert(usage_.begin(), key);
  }
  blocks_.emplace(key, Entry{std::move(data), usage});
  data.clear();
}

}  // namespace

std::unique_ptr<BlockCache> CreateLruBlockCache(uint32_t block_length, uint32_t block_limit) {
  return std::make_unique<LruBlockCache>(block_length, block_limit);
}

}  // namespace AppBackup
