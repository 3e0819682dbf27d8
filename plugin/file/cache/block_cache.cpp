#include "plugin/file/cache/block_cache.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "plugin/file/cache/internal/block_slabs.h"
#include "plugin/file/cache/internal/slotted_shared_mutex.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x29D4E7B1C05A3F80;
constexpr uint32_t kNoClient = 0xFFFFFFFF;
// A limited cache's memory holds its limit in blocks and this many more: the blocks of one large
// read that a reader fills before it saves them (a cached file's round: eight), and one per other
// reader that misses at the same time. Past that, a reader's block comes from the heap.
constexpr uint32_t kBlocksOverLimit = 12;

// Frees what it was handed: the home of heap buffers.
class HeapHome final : public BlockBuffer::Home {
 public:
  void GiveBack(uint8_t* data, uint64_t) noexcept override { delete[] data; }
};

[[noreturn]] void ThrowIncorrectLength() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockLengthError,
                             GetMessageText(kMsgIncorrectBlockLength));
}

// Client id in the high half, block number in the low: the map orders by client, then block.
uint64_t MakeKey(uint32_t client, uint32_t block) { return uint64_t{client} << 32 | block; }

// A recency stamp: the processor's time-stamp counter, and always more than the calling thread's
// previous stamp, so that one thread's uses stay in order even where it moved to a core whose
// counter lags. The counter is invariant and kept in step across cores wherever the kernel takes
// it for its clock, so uses on different threads are ordered by when they ran. It writes nothing
// another thread reads: a counter that every hit stepped cost most of a hit on eight threads; the
// monotonic clock instead (30 ns here) made a hit on one thread a quarter slower.
uint64_t NextRecencyStamp() {
  thread_local uint64_t last = 0;
  last = std::max<uint64_t>(__rdtsc(), last + 1);
  return last;
}

// Hits take the lock shared and only stamp their block, so readers on many threads copy side by
// side; saves and unregistering take it alone. The least recently used block is the one with the
// smallest stamp, found by a scan when a block must go: that happens only after a miss, beside
// reading a whole block. Uses on different threads are ordered by when they ran.
class LruBlockCache final : public BlockCache {
 public:
  LruBlockCache(uint32_t block_length, uint32_t block_limit)
      : block_length_(block_length), block_limit_(block_limit) {
    if (block_length == 0) ThrowIncorrectLength();
    // Without a limit no block is ever let go, so there is no memory to hand out again.
    if (block_limit != 0) {
      slabs_ = std::make_shared<BlockSlabs>(
          block_length, static_cast<uint32_t>(std::min<uint64_t>(
                            uint64_t{block_limit} + kBlocksOverLimit, kNoClient)));
    }
  }

  uint32_t GetBlockLength() const override { return block_length_; }
  uint32_t RegisterClient() override;
  void UnregisterClient(uint32_t client) override;
  bool ReadBlock(uint32_t client, uint32_t block, uint8_t* destination, uint32_t offset,
                 uint32_t length) override;
  void SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) override;
  BlockBuffer TakeBlockBuffer() override;
  void SaveFilledBlock(uint32_t client, uint32_t block, BlockBuffer& buffer,
                       uint32_t length) override;

 private:
  // A block's bytes: the memory of a buffer, or a vector handed over whole.
  struct Entry {
    const uint8_t* bytes() const {
      return buffer.data() != nullptr ? buffer.data() : vector.data();
    }

    // These three change only under the exclusive lock.
    BlockBuffer buffer;
    std::vector<uint8_t> vector;
    uint32_t size = 0;
    uint32_t slot = 0;           // its place in `slots_` (a limited cache's)
    std::atomic<uint64_t> used;  // the stamp of the last use: larger is more recent
  };
  using Blocks = std::map<uint64_t, Entry>;

  static void Touch(Entry& entry) {
    entry.used.store(NextRecencyStamp(), std::memory_order_relaxed);
  }
  // With `lock_` held alone: the entry of the key, made room for at the limit. The memory the
  // entry held (a replaced or evicted block's) moves to `dropped`, to be let go once the lock is
  // released; an evicted block's map node is reused, so a save at the limit allocates nothing.
  Entry& EntryToFill(uint32_t client, uint32_t block, Entry& dropped);
  Blocks::iterator LeastRecent();

  const uint32_t block_length_;
  const uint32_t block_limit_;
  std::shared_ptr<BlockSlabs> slabs_;  // the memory of a limited cache's blocks
  // Readers count in slots of their own: hits on many cores pass no lock word between them, where
  // one reader count passed between cores cost nearly half of a hit at 8 readers on 4 cores.
  SlottedSharedMutex lock_;
  Blocks blocks_;
  // A limited cache's blocks in no order: the eviction's scan loads their stamps side by side,
  // where walking the map would wait for each node before the next.
  std::vector<Blocks::iterator> slots_;
  std::set<uint32_t> clients_;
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
  while (last != blocks_.end() && (last->first >> 32) == client) ++last;
  if (block_limit_ != 0) {
    for (auto at = first; at != last; ++at) {
      const uint32_t slot = at->second.slot;
      slots_[slot] = slots_.back();
      slots_[slot]->second.slot = slot;
      slots_.pop_back();
    }
  }
  blocks_.erase(first, last);
  clients_.erase(client);
}

bool LruBlockCache::ReadBlock(uint32_t client, uint32_t block, uint8_t* destination,
                              uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  std::shared_lock guard(lock_);
  const auto found = blocks_.find(MakeKey(client, block));
  if (found == blocks_.end()) return false;
  Entry& entry = found->second;
  Touch(entry);
  if (uint64_t{offset} + length > entry.size) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockPositionError,
                               GetMessageText(kMsgIncorrectBlockPosition));
  }
  std::memcpy(destination, entry.bytes() + offset, length);
  return true;
}

LruBlockCache::Blocks::iterator LruBlockCache::LeastRecent() {
  // The smallest stamp so far stays in a local: each entry's atomic is read once.
  auto oldest = slots_.front();
  uint64_t oldest_used = oldest->second.used.load(std::memory_order_relaxed);
  for (size_t at = 1; at < slots_.size(); ++at) {
    const uint64_t used = slots_[at]->second.used.load(std::memory_order_relaxed);
    if (used < oldest_used) {
      oldest = slots_[at];
      oldest_used = used;
    }
  }
  return oldest;
}

LruBlockCache::Entry& LruBlockCache::EntryToFill(uint32_t client, uint32_t block, Entry& dropped) {
  const uint64_t key = MakeKey(client, block);
  auto present = blocks_.find(key);
  if (present == blocks_.end() && block_limit_ != 0 && blocks_.size() >= block_limit_) {
    Blocks::node_type node = blocks_.extract(LeastRecent());
    node.key() = key;
    present = blocks_.insert(std::move(node)).position;
    slots_[present->second.slot] = present;
  } else if (present == blocks_.end()) {
    // Room first, so that nothing throws once the map holds the entry.
    if (block_limit_ != 0 && slots_.size() == slots_.capacity()) {
      slots_.reserve(std::max<size_t>(16, slots_.capacity() * 2));
    }
    present = blocks_.try_emplace(key).first;
    if (block_limit_ != 0) {
      present->second.slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back(present);
    }
  }
  Entry& entry = present->second;
  dropped.buffer = std::move(entry.buffer);
  dropped.vector = std::move(entry.vector);
  entry.buffer = BlockBuffer();
  entry.vector = std::vector<uint8_t>();
  return entry;
}

void LruBlockCache::SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) {
  if (data.empty()) return;
  if (data.size() > block_length_) ThrowIncorrectLength();
  Entry dropped;  // declared first: its memory goes back after the lock is released
  std::lock_guard guard(lock_);
  Entry& entry = EntryToFill(client, block, dropped);
  entry.size = static_cast<uint32_t>(data.size());
  entry.vector = std::move(data);
  data.clear();
  Touch(entry);
}

BlockBuffer LruBlockCache::TakeBlockBuffer() {
  if (slabs_ != nullptr) {
    BlockBuffer buffer = slabs_->Take();
    if (buffer.data() != nullptr) return buffer;
  }
  return NewHeapBlockBuffer(block_length_);
}

void LruBlockCache::SaveFilledBlock(uint32_t client, uint32_t block, BlockBuffer& buffer,
                                    uint32_t length) {
  if (length == 0) return;
  if (length > block_length_ || length > buffer.capacity()) ThrowIncorrectLength();
  Entry dropped;  // declared first: its memory goes back after the lock is released
  std::lock_guard guard(lock_);
  Entry& entry = EntryToFill(client, block, dropped);
  entry.buffer = std::move(buffer);
  entry.size = length;
  Touch(entry);
}

}  // namespace

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      note_(other.note_),
      home_(std::move(other.home_)) {}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    note_ = other.note_;
    home_ = std::move(other.home_);
  }
  return *this;
}

void BlockBuffer::Release() noexcept {
  if (data_ != nullptr) home_->GiveBack(data_, note_);
  data_ = nullptr;
  capacity_ = 0;
  home_.reset();
}

BlockBuffer NewHeapBlockBuffer(uint32_t capacity) {
  static const std::shared_ptr<BlockBuffer::Home> home = std::make_shared<HeapHome>();
  return BlockBuffer(new uint8_t[capacity], capacity, home);
}

std::unique_ptr<BlockCache> CreateLruBlockCache(uint32_t block_length, uint32_t block_limit) {
  return std::make_unique<LruBlockCache>(block_length, block_limit);
}

}  // namespace AppBackup
