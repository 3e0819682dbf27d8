// `BlockSlabs`: the memory of a limited block cache's blocks, slots of one block length cut from
// chunks of about 2 MiB. A chunk of 2 MiB or more is mapped on a 2 MiB boundary and asked to be a
// huge page, so a new cache's first blocks cost a few page faults instead of one per 4 KiB (each
// fault is dear on a virtual machine); smaller chunks come from the heap. At most the slot limit,
// rounded up to whole chunks, is made; memory is freed with the object.
//
// A slot dropped goes back to the processor that took it, and a processor takes its own slots
// first, last-in first-out (the most recently written memory first), then a new chunk's, then
// another processor's: the memory a reader writes on a miss is then memory its own core wrote
// last, where memory another core wrote costs the copy into it up to half again on many cores.
// Each processor's slots have a lock of their own, so readers on different cores taking and
// dropping slots do not wait for each other.
//
// Thread-safe; the object must outlive its buffers (they hold it shared).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin/file/cache/block_cache.h"

namespace AppBackup {

class BlockSlabs final : public BlockBuffer::Home, public std::enable_shared_from_this<BlockSlabs> {
 public:
  // The processor the calling thread runs on.
  using ProcessorSource = uint32_t (*)();

  // `block_length` and `slot_limit` above 0. The tests' stand-ins: the number of processors and
  // the calling thread's processor (0: the system's).
  BlockSlabs(uint32_t block_length, uint32_t slot_limit, uint32_t TEST_processors = 0,
             ProcessorSource TEST_processor = nullptr);
  ~BlockSlabs() override;
  BlockSlabs(const BlockSlabs&) = delete;
  BlockSlabs& operator=(const BlockSlabs&) = delete;

  // A slot of the block length; a buffer without memory once every slot is out (or the system
  // refused a chunk).
  BlockBuffer Take();
  void GiveBack(uint8_t* data, uint64_t note) noexcept override;

 private:
  static constexpr uint32_t kNoSlot = 0xFFFFFFFF;

  struct Chunk {
    uint8_t* base = nullptr;
    uint64_t bytes = 0;
    bool mapped = false;  // mmap, else new[]
  };
  // One processor's free slots, linked through `next_` by slot number; a line of its own each.
  struct alignas(64) FreeList {
    std::mutex lock;
    // Changed under `lock`; read without it only as a hint, so a taker passes empty lists by.
    std::atomic<uint32_t> head{kNoSlot};
  };

  uint32_t Pop(uint32_t list);
  // With `list`'s lock held.
  void Push(uint32_t list, uint32_t slot);
  // A new chunk's first slot, its others onto `list`; kNoSlot when no chunk may be made.
  uint32_t FromNewChunk(uint32_t list);
  BlockBuffer Handed(uint32_t slot, uint32_t list);

  const uint32_t block_length_;
  const uint32_t slots_per_chunk_;
  const uint32_t chunk_limit_;
  const uint32_t list_count_;
  const ProcessorSource processor_;
  // Made whole at the start, so slots and chunks never move while others read them.
  const std::unique_ptr<Chunk[]> chunks_;   // slot n lies in chunk n / slots_per_chunk_
  const std::unique_ptr<uint32_t[]> next_;  // guarded by the lock of the list that holds the slot
  const std::unique_ptr<FreeList[]> lists_;
  std::mutex chunk_lock_;  // making a chunk
  // Grows under `chunk_lock_`; read without it only to pass the lock by once all are made.
  std::atomic<uint32_t> chunks_made_{0};
};

}  // namespace AppBackup
