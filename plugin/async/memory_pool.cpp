/*
 * Keeps two levels of accounts: reservations against Limit, and the memory of the buffers obtained
 * within them. DoReserve grants a chunk when its size fits beside the live reservations, and
 * otherwise waits on the event or returns null. Obtain then serves buffers from the block cache,
 * the overhead allowance or the heap. A buffer goes back through its holder, which is the chunk
 * for an attached buffer and the pool for a detached one. Between calls Used <= Reserved <= Limit
 * holds for the pool, and several steps below rely on it.
 */
#include "plugin/async/memory_pool.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "plugin/async/internal/exception_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup::Concurrency {

namespace {

constexpr uint64_t kSiteConstant = 0x58B3E09D4A71C26F;
constexpr uint64_t kWaitSiteConstant = 0x3A9F61C2E8B70D45;  // wait_utility
constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kMinimumMaximum = 10 * kMiB;
constexpr uint64_t kHeadroom = 64 * kMiB;
constexpr uint64_t kLowAvailableMemory = 128 * kMiB;
constexpr uint64_t kLargestUnchecked = 64 * kMiB;
constexpr uint32_t kWaitMilliseconds = 10000;
// Of consecutive reservations that fit, only every eleventh recalculates the limit.
constexpr uint32_t kMaximumSkips = 9;

#define POOL_CHECK(condition, function, line)                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), #condition); \
    }                                                                                       \
  } while (false)

[[noreturn]] void ThrowNotEnoughMemory(const char* function, int32_t line) {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, function, line),
                             kOutOfMemoryErrorCode, GetMessageText(kMsgNotEnoughMemory));
}

class MemoryHolder : public Common::NonCopyable {
 public:
  virtual ~MemoryHolder() = default;
  // Takes a buffer's memory back; never throws.
  virtual void ReleaseBuffer(uint8_t* data, uint32_t size, bool from_overhead) noexcept = 0;
};

class BufferImpl : public Buffer {
 public:
  BufferImpl(uint8_t* data, uint32_t size, MemoryHolder* holder, std::shared_ptr<void> owner,
             bool from_overhead)
      : data_(data),
        size_(size),
        holder_(holder),
        owner_(std::move(owner)),
        from_overhead_(from_overhead) {}
  // The members are destroyed after this body, so owner_ still keeps the holder alive during the
  // call.
  ~BufferImpl() override { holder_->ReleaseBuffer(data_, size_, from_overhead_); }

  void* GetData() const override { return data_; }
  uint64_t GetDataSize() const override { return size_; }

 private:
  uint8_t* const data_;
  const uint32_t size_;
  MemoryHolder* const holder_;
  const std::shared_ptr<void> owner_;  // keeps the holder alive
  const bool from_overhead_;
};

class MemoryPoolChunkImpl;

class MemoryPoolImpl : public MemoryPool,
                       public MemoryHolder,
                       public std::enable_shared_from_this<MemoryPoolImpl> {
 public:
  MemoryPoolImpl(uint32_t block_size, uint32_t percentage, uint32_t minimum, uint32_t maximum,
                 MemoryInfoSource memory_info)
      : BlockSize(block_size),
        percentage_(percentage),
        Maximum(maximum),
        Minimum(minimum),
        memory_info_(memory_info) {
    InitEvent(event_, true, true);
  }
  // Needs no lock: chunks and detached buffers own the pool, so none is left when this runs. Only
  // cached blocks remain to be freed.
  ~MemoryPoolImpl() override {
    for (uint8_t* block : Pool) delete[] block;
    DestroyEvent(event_);
  }

  std::shared_ptr<Chunk> Reserve(uint32_t size) override { return DoReserve(size, true); }
  std::shared_ptr<Chunk> TryReserve(uint32_t size) override { return DoReserve(size, false); }
  void SetError(const Common::Error& error) override;
  void ReleaseBuffer(uint8_t* data, uint32_t size, bool from_overhead) noexcept override;

  std::unique_ptr<Buffer> Obtain(MemoryPoolChunkImpl& chunk, uint32_t size, bool detached);
  void RemitChunk(uint32_t size) noexcept;
  MemoryPoolFigures GetFigures();

 private:
  std::shared_ptr<Chunk> DoReserve(uint32_t size, bool wait);
  void RecalculateLimit(uint32_t size);
  void RemoveExtraPool();
  void WakeWaitersLocked();
  // Bytes counted against the limit: live buffers (not overhead) and cached blocks.
  uint64_t CountedLocked() const {
    return static_cast<uint64_t>(BlockSize) * Pool.size() + Used - Overhead;
  }
  // Obtain and ReleaseLocked work at the front, so the back holds the block that has been cached
  // longest.
  void FreeLastBlockLocked() {
    delete[] Pool.back();
    Pool.pop_back();
  }
  void ReleaseLocked(uint8_t* data, uint32_t size, uint32_t& counter, bool from_overhead);
  friend class MemoryPoolChunkImpl;

  Mutex mutex_;
  Event event_;  // manual reset: wakes waiting reservations
  // Atomic because a waiter lowers it without holding mutex_.
  std::atomic<int64_t> WaitersCount{0};
  const uint32_t BlockSize;
  const uint32_t percentage_;
  const uint32_t Maximum;
  const uint32_t Minimum;
  const MemoryInfoSource memory_info_;
  uint32_t OverheadLimit = 0;  // guarded by mutex_, as is everything below
  uint32_t Limit = 0;
  // Bytes in live buffers, attached and detached, including those counted in Overhead.
  uint32_t Used = 0;
  uint32_t Reserved = 0;  // live chunks' reservations plus live detached buffers
  uint32_t Overhead = 0;
  uint32_t skip_count_ = 0;
  std::deque<uint8_t*> Pool;  // cached free blocks of BlockSize bytes
  Common::Error error_;
};

class MemoryPoolChunkImpl : public MemoryPool::Chunk,
                            public MemoryHolder,
                            public std::enable_shared_from_this<MemoryPoolChunkImpl> {
 public:
  MemoryPoolChunkImpl(std::shared_ptr<MemoryPoolImpl> pool, uint32_t size)
      : pool_(std::move(pool)), Reserved(size) {}
  ~MemoryPoolChunkImpl() override {
    // Attached buffers own their chunk, so each has given back its bytes before this destructor
    // can run.
    if (Allocated != 0) {
      TraceErrorAsDebug(MakeExpressionError(
          TARVO_ERROR_SITE_AT(kSiteConstant, "~MemoryPoolChunkImpl", 402), "!Allocated"));
    }
    // Remits only what is left. The share of detached buffers has already left this count and
    // returns to the pool when those buffers are released.
    if (Reserved != 0) pool_->RemitChunk(Reserved);
  }

  std::unique_ptr<Buffer> ObtainBuffer(uint32_t size) override {
    return pool_->Obtain(*this, size, false);
  }
  std::unique_ptr<Buffer> ObtainDetachedBuffer(uint32_t size) override {
    return pool_->Obtain(*this, size, true);
  }
  // Lowers Allocated alone: the bytes can be obtained again from this chunk, but the pool's
  // Reserved is unchanged, so there is no reason to wake waiting reservations.
  void ReleaseBuffer(uint8_t* data, uint32_t size, bool from_overhead) noexcept override {
    std::lock_guard guard(pool_->mutex_);
    pool_->ReleaseLocked(data, size, Allocated, from_overhead);
  }

  const std::shared_ptr<MemoryPoolImpl> pool_;
  uint32_t Reserved;       // guarded by the pool's mutex: reservation still available
  uint32_t Allocated = 0;  // guarded by the pool's mutex: bytes in live attached buffers
};

void MemoryPoolImpl::SetError(const Common::Error& error) {
  std::lock_guard guard(mutex_);
  if (error_.HasError()) return;
  error_ = error;
  WakeWaitersLocked();
}

void MemoryPoolImpl::WakeWaitersLocked() {
  // Every waiter leaves its wait before the mutex is released, so none misses the change.
  while (WaitersCount.load() > 0) {
    SetEvent(event_);
    std::this_thread::yield();
  }
}

std::shared_ptr<MemoryPool::Chunk> MemoryPoolImpl::DoReserve(uint32_t size, bool wait) {
  std::unique_lock guard(mutex_);
  if (error_.HasError()) throw Common::Error(error_);
  // Done before the comparison below because the limit starts at 0 and may be out of date.
  // Afterwards the limit is at least the size and at least Reserved.
  RecalculateLimit(size);
  if (Limit < size) ThrowNotEnoughMemory("DoReserve", 262);
  while (static_cast<uint64_t>(Limit) < static_cast<uint64_t>(Reserved) + size) {
    if (!wait) return nullptr;
    if (error_.HasError()) throw Common::Error(error_);
    // Only the first waiter resets the event. It does so under the mutex, so the reset cannot fall
    // into the middle of a wake-up and undo it.
    if (WaitersCount.fetch_add(1) + 1 == 1) ResetEvent(event_);
    guard.unlock();
    if (WaitersCount.load() <= 0) {
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kWaitSiteConstant, "Wait", 38), "WaitersCount > 0");
    }
    // The timeout is no failure: after ten seconds without a signal the loop calculates the limit
    // again and goes on waiting if the size still does not fit.
    WaitEvent(event_, kWaitMilliseconds);
    // Must come before the lock below. The waking thread holds the mutex until this count reaches
    // zero, so taking the mutex first would deadlock.
    WaitersCount.fetch_sub(1);
    guard.lock();
    if (error_.HasError()) throw Common::Error(error_);
    RecalculateLimit(size);
  }
  // Created before Reserved is raised, so a failed allocation leaves the accounts unchanged.
  auto chunk = std::make_shared<MemoryPoolChunkImpl>(shared_from_this(), size);
  Reserved += size;
  return chunk;
}

void MemoryPoolImpl::RecalculateLimit(uint32_t size) {
  const uint64_t reserved = Reserved;
  // The sum is taken in 64 bits, so a large size cannot wrap and appear to fit. Skipping also
  // saves the query for the machine's memory figures.
  if (reserved + size <= Limit && skip_count_ <= kMaximumSkips) {
    ++skip_count_;
    return;
  }
  // Memory the pool already has, in use or cached. It counts toward the target and is subtracted
  // from what the checks below treat as new memory.
  const uint64_t held =
      static_cast<uint64_t>(Used) + static_cast<uint64_t>(BlockSize) * Pool.size();
  MemoryInfo info{};
  memory_info_(info);
  const uint64_t headroom =
      info.available < kLowAvailableMemory ? kHeadroom : std::min(info.available / 2, kHeadroom);
  const uint64_t target = std::min<uint64_t>(held + headroom, Maximum);
  uint64_t cap = target * percentage_ / 100;
  const auto check_availability = [](uint64_t amount) {
    // Limits the new memory asked for in one step. Exactly 64 MiB still passes, so an empty pool
    // may have a minimum of 64 MiB.
    if (amount > kLargestUnchecked) ThrowNotEnoughMemory("CheckMemoryAvailability", 431);
  };
  if (Minimum > cap) {
    if (Minimum > held) check_availability(Minimum - held);
    cap = Minimum;
  }
  // A request above the cap is not refused: the limit becomes its size. As nothing else fits
  // beside it, it is granted once Reserved is 0. With a cap of 512 KiB, a request for 4 MiB sets
  // the limit to 4 MiB.
  if (size > cap && size > reserved) {
    if (size > held) check_availability(size - held);
    Limit = size;
    OverheadLimit = 0;
    skip_count_ = 0;
    RemoveExtraPool();
    return;
  }
  // Granted reservations cannot be taken back, so the limit stops at their sum. Further requests
  // then have to wait until some are released.
  if (cap < reserved) {
    Limit = Reserved;
    OverheadLimit = 0;
    skip_count_ = 0;
    RemoveExtraPool();
    return;
  }
  // A twentieth of the cap is set aside for overhead. For a cap of 10485760 the step is 524288 and
  // the base 9961472. If the reservations with this request come to 10223616, the limit rises to
  // that and the overhead allowance shrinks to the remaining 262144.
  const uint64_t step = BlockSize != 0 ? cap / 20 : 0;
  const uint64_t base = cap - step;
  const uint64_t want = reserved + size <= cap ? reserved + size : base;
  // The cast loses nothing: size and reserved are at most cap here, since the branches above took
  // the other cases, and cap is at most Maximum.
  Limit = static_cast<uint32_t>(std::max({want, static_cast<uint64_t>(size), reserved, base}));
  OverheadLimit = cap > Limit ? static_cast<uint32_t>(std::min(step, cap - Limit)) : 0;
  skip_count_ = 0;
}

void MemoryPoolImpl::RemoveExtraPool() {
  if (Limit >= CountedLocked()) return;
  // Holds because Used never exceeds Reserved and both callers set a limit of at least Reserved.
  // Dropping cached blocks is therefore enough to get within it.
  POOL_CHECK(Limit >= Used, "RemoveExtraPool", 475);
  while (!Pool.empty() && CountedLocked() > Limit) FreeLastBlockLocked();
}

std::unique_ptr<Buffer> MemoryPoolImpl::Obtain(MemoryPoolChunkImpl& chunk, uint32_t size,
                                               bool detached) {
  std::lock_guard guard(mutex_);
  // Cannot wrap: Allocated stays at or below the chunk's Reserved, as this check precedes each
  // change that narrows the gap.
  if (chunk.Reserved - chunk.Allocated < size) ThrowNotEnoughMemory("ObtainBuffer", 301);
  uint8_t* memory = nullptr;
  bool from_overhead = false;
  if (size == BlockSize) {
    if (!Pool.empty()) {
      memory = Pool.front();
      Pool.pop_front();
    } else {
      // Needs no check against the limit. With an empty cache only live buffers count, and these
      // stay within the reservations, which stay within the limit.
      memory = new uint8_t[size];
    }
  } else if (size < BlockSize && static_cast<uint64_t>(Overhead) + size <= OverheadLimit) {
    // Small buffers use up the overhead allowance first, which leaves the room under the limit to
    // the others.
    memory = new uint8_t[size];
    Overhead += size;
    from_overhead = true;
  } else {
    for (;;) {
      // Signed, because cached blocks can push the count above a lowered limit. For example, with
      // no overhead allowance, no room left and cached blocks of 65536, a buffer of 100000 frees
      // two blocks: 65536 is too little, 131072 is enough.
      const int64_t room = static_cast<int64_t>(Limit) - (static_cast<int64_t>(Used) - Overhead) -
                           static_cast<int64_t>(BlockSize) * static_cast<int64_t>(Pool.size());
      if (static_cast<int64_t>(size) <= std::max<int64_t>(room, 0)) {
        memory = new uint8_t[size];
        break;
      }
      // Reached with success only by sizes above the block size, as smaller ones have already
      // failed the same test.
      if (static_cast<uint64_t>(Overhead) + size <= OverheadLimit) {
        memory = new uint8_t[size];
        Overhead += size;
        from_overhead = true;
        break;
      }
      // With the cache empty, a size within the chunk's reservation fits under the limit, so the
      // loop ends before this check can fail.
      POOL_CHECK(!Pool.empty(), "EnsureFreeMemory", 520);
      FreeLastBlockLocked();
    }
  }
  std::unique_ptr<Buffer> buffer;
  try {
    if (detached) {
      buffer = std::make_unique<BufferImpl>(memory, size, this, shared_from_this(), from_overhead);
      // The share moves from the chunk to the buffer while the pool's Reserved stays as it is.
      // Releasing the buffer lowers that later.
      chunk.Reserved -= size;
    } else {
      buffer = std::make_unique<BufferImpl>(memory, size, &chunk, chunk.shared_from_this(),
                                            from_overhead);
      chunk.Allocated += size;
    }
  } catch (...) {
    // Only creating the buffer object can throw, so the chunk's counts and Used are still
    // unchanged and just the memory and the overhead need undoing.
    delete[] memory;
    if (from_overhead) Overhead -= size;
    throw;
  }
  Used += size;
  return buffer;
}

void MemoryPoolImpl::ReleaseBuffer(uint8_t* data, uint32_t size, bool from_overhead) noexcept {
  std::lock_guard guard(mutex_);
  // A detached buffer carries its own share of the reservation, so its release lowers the pool's
  // Reserved and can make room for a waiter.
  ReleaseLocked(data, size, Reserved, from_overhead);
  WakeWaitersLocked();
}

void MemoryPoolImpl::ReleaseLocked(uint8_t* data, uint32_t size, uint32_t& counter,
                                   bool from_overhead) {
  // Release paths must not throw: a broken count is reported and the memory still freed.
  if (!(counter >= size)) {
    TraceErrorAsDebug(
        MakeExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "SafeReleaseDataNoLock", 560),
                            "deleterCounter >= dataSize"));
  }
  // Tested before Used is lowered. Caching moves the block from Used to Pool and leaves the total
  // the same, so the present total is the one to compare.
  if (size == BlockSize && !from_overhead && CountedLocked() <= Limit) {
    Pool.push_front(data);
  } else {
    delete[] data;
    if (from_overhead) Overhead -= std::min(size, Overhead);
  }
  Used -= size;
  // Stops at zero, as a wrapped count would look like a huge reservation.
  counter -= std::min(size, counter);
}

void MemoryPoolImpl::RemitChunk(uint32_t size) noexcept {
  std::lock_guard guard(mutex_);
  if (size > Reserved) {
    TraceErrorAsDebug(MakeExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "RemitChunk", 380),
                                          "size <= Reserved"));
  }
  Reserved -= std::min(size, Reserved);
  WakeWaitersLocked();
}

MemoryPoolFigures MemoryPoolImpl::GetFigures() {
  std::lock_guard guard(mutex_);
  // Filled by position, so the order must match the fields of MemoryPoolFigures.
  return {BlockSize,     percentage_, Maximum,  Minimum,  Limit,
          OverheadLimit, Used,        Reserved, Overhead, static_cast<uint32_t>(Pool.size())};
}

}  // namespace

std::shared_ptr<MemoryPool> CreateMemoryPool(uint32_t block_size, uint32_t limit_percentage,
                                             uint32_t minimum_memory_limit,
                                             uint32_t maximum_memory_limit,
                                             MemoryInfoSource memory_info) {
  const uint32_t percentage = std::clamp<uint32_t>(limit_percentage, 5, 100);
  // The maximum is raised before it bounds the minimum: a minimum of 20 MiB with a maximum of 1
  // MiB ends as 10 MiB for both.
  const uint32_t maximum = std::max(maximum_memory_limit, kMinimumMaximum);
  const uint32_t minimum = std::min(minimum_memory_limit, maximum);
  return std::make_shared<MemoryPoolImpl>(block_size, percentage, minimum, maximum, memory_info);
}

MemoryPoolFigures TEST_GetMemoryPoolFigures(MemoryPool& pool) {
  return static_cast<MemoryPoolImpl&>(pool).GetFigures();
}

}  // namespace AppBackup::Concurrency
