// The memory pool keeps the memory a data pipeline holds in buffers within a budget. Producers
// reserve a chunk of the budget (waiting while it is used up), then obtain buffers from the
// chunk; a buffer goes back when its owner drops it. Buffers of exactly the block size are
// cached for reuse while the pool stays within its limit, which is recalculated from the pool's
// holdings, a headroom, the configured bounds and a percentage.
//
// Ownership: a chunk keeps its pool alive, a buffer its chunk (a detached buffer its pool).
// Thread-safety: one mutex per pool guards all accounting; any thread may release a buffer.
// Errors: 0xfff2 "Not enough memory." when a request can never be granted; the stored error of
// SetError for every reservation after it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/system/non_copyable.h"
#include "plugin/foundation/system/system_info.h"
#include "plugin/foundation/text/buffer.h"

namespace AppBackup::Concurrency {

class MemoryPool : public Common::NonCopyable {
 public:
  class Chunk : public Common::NonCopyable {
   public:
    virtual ~Chunk() = default;
    // A buffer that counts against the chunk's reservation.
    virtual std::unique_ptr<Buffer> ObtainBuffer(uint32_t size) = 0;
    // A buffer that takes its size out of the chunk's reservation and is accounted to the pool
    // directly, so it may outlive the chunk.
    virtual std::unique_ptr<Buffer> ObtainDetachedBuffer(uint32_t size) = 0;
  };

  virtual ~MemoryPool() = default;
  // Waits as long as the budget is used up.
  virtual std::shared_ptr<Chunk> Reserve(uint32_t size) = 0;
  // Null when the budget is used up.
  virtual std::shared_ptr<Chunk> TryReserve(uint32_t size) = 0;
  // Fails the pool for good (the first error stays) and wakes the waiting reservations.
  virtual void SetError(const Common::Error& error) = 0;
};

using MemoryInfoSource = void (*)(MemoryInfo& info);

// The percentage is clamped to 5..100, the maximum raised to at least 10 MiB and the minimum
// lowered to at most the maximum. memory_info: the machine's memory figures.
std::shared_ptr<MemoryPool> CreateMemoryPool(uint32_t block_size, uint32_t limit_percentage,
                                             uint32_t minimum_memory_limit,
                                             uint32_t maximum_memory_limit,
                                             MemoryInfoSource memory_info = GetMemoryInfo);

// The accounting of a pool made by CreateMemoryPool, for tests.
struct MemoryPoolFigures {
  uint32_t BlockSize, percentage, Maximum, Minimum;
  uint32_t Limit, OverheadLimit, Used, Reserved, Overhead, FreeBlocks;
};
MemoryPoolFigures TEST_GetMemoryPoolFigures(MemoryPool& pool);

}  // namespace AppBackup::Concurrency
