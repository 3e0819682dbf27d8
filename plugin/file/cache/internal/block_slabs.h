// `BlockSlabs`: the memory of a limited block cache's blocks, slots of one block length cut from
// chunks of about 2 MiB. A chunk of 2 MiB or more is mapped on a 2 MiB boundary and asked to be a
// huge page, so a new cache's first blocks cost a few page faults instead of one per 4 KiB (each
// fault is dear on a virtual machine); smaller chunks come from the heap. Slots dropped come back
// on a free list and go out again last-in first-out (the most recently written memory first). At
// most the slot limit, rounded up to whole chunks, is made; memory is freed with the object.
// Thread-safe; the object must outlive its buffers (they hold it shared).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/file/cache/block_cache.h"

namespace AppBackup {

class BlockSlabs final : public BlockBuffer::Home, public std::enable_shared_from_this<BlockSlabs> {
 public:
  // `block_length` and `slot_limit` above 0.
  BlockSlabs(uint32_t block_length, uint32_t slot_limit);
  ~BlockSlabs() override;
  BlockSlabs(const BlockSlabs&) = delete;
  BlockSlabs& operator=(const BlockSlabs&) = delete;

  // A slot of the block length; a buffer without memory once every slot is out (or the system
  // refused a chunk).
  BlockBuffer Take();
  void GiveBack(uint8_t* data) noexcept override;

 private:
  struct Chunk {
    uint8_t* base;
    uint64_t bytes;
    bool mapped;  // mmap, else new[]
  };

  // With `lock_` held: a new chunk's slots onto the free list; false when none may be made.
  bool AddChunk();

  const uint32_t block_length_;
  const uint32_t slots_per_chunk_;
  const uint32_t chunk_limit_;
  std::mutex lock_;
  std::vector<Chunk> chunks_;
  std::vector<uint8_t*> free_;
};

}  // namespace AppBackup
