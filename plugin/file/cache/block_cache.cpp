#include "plugin/file/cache/block_cache.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
// reading a whole block. Uses on different threads are ordered by when they ran. At the limit a
// save scans before it takes the lock and, under it, keeps what it found when nothing since could
// have made another block the least recent; else it scans again.
//
// The blocks are found through a flat index (open addressing, linear probing, at most half full):
// a lookup reads one or two lines and a save at the limit rewrites a few cells, where a tree's
// find, extract and insert walked and relinked nodes that other cores wrote last, one dependent
// load after another, all inside the save's exclusive section.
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
    cells_.resize(kFirstCells);
    if (block_limit != 0) {
      chunks_.reserve((uint64_t{block_limit} + kChunkEntries - 1) / kChunkEntries);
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
  static constexpr uint32_t kNoEntry = 0xFFFFFFFF;
  static constexpr size_t kFirstCells = 16;

  // A block's bytes: the memory of a buffer, or a vector handed over whole. A line of its own
  // each, so that hits stamping different blocks write no common line.
  struct alignas(64) Entry {
    const uint8_t* bytes() const {
      return buffer.data() != nullptr ? buffer.data() : vector.data();
    }

    // All but `used` change only under the exclusive lock.
    BlockBuffer buffer;
    std::vector<uint8_t> vector;
    uint64_t key = 0;
    uint32_t size = 0;
    // Holds a block; else its number is in `free_entries_`. Read without the lock by a guess.
    std::atomic<bool> live{false};
    std::atomic<uint64_t> used;  // the stamp of the last use: larger is more recent
  };
  static constexpr uint32_t kChunkEntries = 16;
  struct EntryChunk {
    Entry entries[kChunkEntries];
  };
  // What a saver found least recent before it took the lock.
  struct Guess {
    uint64_t revivals = 0;
    uint32_t entry = kNoEntry;
    uint64_t used = 0;
  };

  // One place of the index: a key and the number of its entry, or kNoEntry when empty.
  struct Cell {
    uint64_t key = 0;
    uint32_t entry = kNoEntry;
  };

  static void Touch(Entry& entry) {
    entry.used.store(NextRecencyStamp(), std::memory_order_relaxed);
  }
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15) >> 32) & (cells_.size() - 1);
  }
  // The cell that holds `key`, or the empty one where it would go.
  size_t CellOf(uint64_t key) const;
  void EraseCell(size_t cell);
  // Twice the cells, every key placed anew.
  void Grow();
  // With `lock_` held alone: the entry of the key, made room for at the limit. The memory the
  // entry held (a replaced or evicted block's) moves to `dropped`, to be let go once the lock is
  // released; at the limit the evicted block's entry is reused, so a save allocates nothing.
  Entry& EntryToFill(uint32_t client, uint32_t block, const Guess& guess, Entry& dropped);
  Entry& EntryAt(uint32_t number) const {
    return chunks_.data()[number / kChunkEntries]->entries[number % kChunkEntries];
  }
  // The entry with the smallest stamp as read; at a limited cache's limit also without the lock. A
  // scan of every block's stamp, lines that other cores wrote, is most of a save's time under the
  // lock.
  Guess GuessLeastRecent() const;
  // With `lock_` held alone: the guess, when it is still the least recent entry. It is when it
  // still holds its block with the stamp read and no entry started holding one since: stamps only
  // grow, so each other entry's stamp is at least the one read then.
  uint32_t Confirmed(const Guess& guess) const;
  void SaveEntry(uint32_t client, uint32_t block, BlockBuffer* buffer, std::vector<uint8_t>* data,
                 uint32_t length);

  const uint32_t block_length_;
  const uint32_t block_limit_;
  std::shared_ptr<BlockSlabs> slabs_;  // the memory of a limited cache's blocks
  // Readers count in slots of their own: hits on many cores pass no lock word between them, where
  // one reader count passed between cores cost nearly half of a hit at 8 readers on 4 cores.
  SlottedSharedMutex lock_;
  // Entries never move and are never freed, made in chunks: a cell's entry number stays good
  // across growth, and a saver may read the stamps before it takes the lock. A limited cache's
  // chunk list is reserved whole, so that it never moves either.
  std::vector<std::unique_ptr<EntryChunk>> chunks_;
  std::atomic<uint32_t> entry_count_{0};  // grows under the exclusive lock
  // Steps under the exclusive lock each time an entry starts holding a block that did not hold one:
  // a guess made while it stood still saw every entry that holds a block.
  std::atomic<uint64_t> revivals_{0};
  std::vector<uint32_t> free_entries_;  // room for every entry, so freeing one never throws
  std::vector<Cell> cells_;             // a power of two in size
  // Entries holding a block; changed under the exclusive lock, read without it to decide a guess.
  std::atomic<size_t> live_{0};
  std::set<uint32_t> clients_;
};

size_t LruBlockCache::CellOf(uint64_t key) const {
  const size_t mask = cells_.size() - 1;
  size_t at = Home(key);
  while (cells_[at].entry != kNoEntry && cells_[at].key != key) at = (at + 1) & mask;
  return at;
}

void LruBlockCache::EraseCell(size_t cell) {
  // Later keys of the probe run move back into the hole when the hole lies on their way from
  // their home, so that no lookup meets an empty cell before its key.
  const size_t mask = cells_.size() - 1;
  size_t hole = cell;
  for (size_t at = (hole + 1) & mask; cells_[at].entry != kNoEntry; at = (at + 1) & mask) {
    if (((at - Home(cells_[at].key)) & mask) >= ((at - hole) & mask)) {
      cells_[hole] = cells_[at];
      hole = at;
    }
  }
  cells_[hole] = Cell();
}

void LruBlockCache::Grow() {
  std::vector<Cell> old(cells_.size() * 2);
  old.swap(cells_);
  for (const Cell& cell : old) {
    if (cell.entry != kNoEntry) cells_[CellOf(cell.key)] = cell;
  }
}

uint32_t LruBlockCache::RegisterClient() {
  std::lock_guard guard(lock_);
  uint32_t candidate = clients_.empty() ? 0 : *clients_.rbegin() + 1;
  while (candidate == kNoClient || clients_.count(candidate) != 0) ++candidate;
  clients_.insert(candidate);
  return candidate;
}

void LruBlockCache::UnregisterClient(uint32_t client) {
  std::lock_guard guard(lock_);
  const uint32_t count = entry_count_.load(std::memory_order_relaxed);
  for (uint32_t number = 0; number < count; ++number) {
    Entry& entry = EntryAt(number);
    if (!entry.live.load(std::memory_order_relaxed) || (entry.key >> 32) != client) continue;
    EraseCell(CellOf(entry.key));
    entry.buffer = BlockBuffer();
    entry.vector = std::vector<uint8_t>();
    entry.live.store(false, std::memory_order_relaxed);
    free_entries_.push_back(number);
    live_.store(live_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  clients_.erase(client);
}

bool LruBlockCache::ReadBlock(uint32_t client, uint32_t block, uint8_t* destination,
                              uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  std::shared_lock guard(lock_);
  const uint32_t number = cells_[CellOf(MakeKey(client, block))].entry;
  if (number == kNoEntry) return false;
  Entry& entry = EntryAt(number);
  Touch(entry);
  if (uint64_t{offset} + length > entry.size) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kIncorrectBlockPositionError,
                               GetMessageText(kMsgIncorrectBlockPosition));
  }
  std::memcpy(destination, entry.bytes() + offset, length);
  return true;
}

LruBlockCache::Guess LruBlockCache::GuessLeastRecent() const {
  Guess guess;
  // The smallest stamp so far stays in the guess: each entry's atomic is read once. The count
  // first: the chunks it covers were made before it grew.
  guess.revivals = revivals_.load(std::memory_order_acquire);
  const uint32_t count = entry_count_.load(std::memory_order_acquire);
  for (uint32_t number = 0; number < count; ++number) {
    const Entry& entry = EntryAt(number);
    if (!entry.live.load(std::memory_order_relaxed)) continue;
    const uint64_t used = entry.used.load(std::memory_order_relaxed);
    if (guess.entry == kNoEntry || used < guess.used) {
      guess.entry = number;
      guess.used = used;
    }
  }
  return guess;
}

uint32_t LruBlockCache::Confirmed(const Guess& guess) const {
  if (guess.entry == kNoEntry || revivals_.load(std::memory_order_relaxed) != guess.revivals) {
    return kNoEntry;
  }
  const Entry& entry = EntryAt(guess.entry);
  const bool same = entry.live.load(std::memory_order_relaxed) &&
                    entry.used.load(std::memory_order_relaxed) == guess.used;
  return same ? guess.entry : kNoEntry;
}

LruBlockCache::Entry& LruBlockCache::EntryToFill(uint32_t client, uint32_t block,
                                                 const Guess& guess, Entry& dropped) {
  const uint64_t key = MakeKey(client, block);
  size_t cell = CellOf(key);
  if (cells_[cell].entry == kNoEntry && block_limit_ != 0 &&
      live_.load(std::memory_order_relaxed) >= block_limit_) {
    uint32_t victim = Confirmed(guess);
    if (victim == kNoEntry) victim = GuessLeastRecent().entry;  // the same scan, locked
    Entry& evicted = EntryAt(victim);
    EraseCell(CellOf(evicted.key));
    evicted.key = key;
    cell = CellOf(key);
    cells_[cell] = {key, victim};
  } else if (cells_[cell].entry == kNoEntry) {
    // Room first, so that nothing throws once the index holds the entry.
    if ((live_.load(std::memory_order_relaxed) + 1) * 2 > cells_.size()) Grow();
    uint32_t number;
    if (free_entries_.empty()) {
      number = entry_count_.load(std::memory_order_relaxed);
      free_entries_.reserve(uint64_t{number} + 1);
      if (number % kChunkEntries == 0) chunks_.push_back(std::make_unique<EntryChunk>());
      entry_count_.store(number + 1, std::memory_order_release);
    } else {
      number = free_entries_.back();
      free_entries_.pop_back();
    }
    Entry& fresh = EntryAt(number);
    fresh.key = key;
    fresh.live.store(true, std::memory_order_relaxed);
    // After the entry's flag: a guess that reads this count sees the entry hold its block.
    revivals_.store(revivals_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    cell = CellOf(key);
    cells_[cell] = {key, number};
  }
  Entry& entry = EntryAt(cells_[cell].entry);
  dropped.buffer = std::move(entry.buffer);
  dropped.vector = std::move(entry.vector);
  entry.buffer = BlockBuffer();
  entry.vector = std::vector<uint8_t>();
  return entry;
}

void LruBlockCache::SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) {
  if (data.empty()) return;
  if (data.size() > block_length_) ThrowIncorrectLength();
  SaveEntry(client, block, nullptr, &data, static_cast<uint32_t>(data.size()));
}

void LruBlockCache::SaveEntry(uint32_t client, uint32_t block, BlockBuffer* buffer,
                              std::vector<uint8_t>* data, uint32_t length) {
  Guess guess;
  if (block_limit_ != 0 && live_.load(std::memory_order_relaxed) >= block_limit_) {
    guess = GuessLeastRecent();
  }
  Entry dropped;  // declared first: its memory goes back after the lock is released
  std::lock_guard guard(lock_);
  Entry& entry = EntryToFill(client, block, guess, dropped);
  entry.size = length;
  if (buffer != nullptr) {
    entry.buffer = std::move(*buffer);
  } else {
    entry.vector = std::move(*data);
    data->clear();
  }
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
  SaveEntry(client, block, &buffer, nullptr, length);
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
