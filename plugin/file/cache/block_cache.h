// `AppBackup::BlockCache`: a process-local cache of fixed-length data blocks shared by many
// readers. A reader registers as a client and keys its blocks by (client id, block number); it
// asks for a block and on a miss reads the data itself and hands it over. `CreateLruBlockCache`
// makes the only kind: at its block limit it drops the least recently used block.
//
// Thread-safe: hits on many threads run side by side (a reader lock); saves and unregistering run
// alone, but a save only links a block its reader filled before (the memory it lets go returns
// after), so misses on many threads read and copy their blocks side by side. Two readers that miss
// the same block at once both read it and both save it whole, the later save staying; two hits
// racing on two threads may be ordered either way. Errors are thrown:
// 0x15d012f "An incorrect block length.", 0x15d012e "An incorrect block position.".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace AppBackup {

inline constexpr uint32_t kIncorrectBlockLengthError = 0x15d012f;
inline constexpr uint32_t kIncorrectBlockPositionError = 0x15d012e;

// Memory for one block that a reader fills and hands to `BlockCache::SaveFilledBlock`. Move-only;
// dropped (by the reader unsaved, or by the cache later) the memory goes back where it came from,
// which may outlive the cache that handed it out.
class BlockBuffer {
 public:
  // Takes back the memory of dropped buffers, with the note it made on handing it out; called from
  // any thread.
  class Home {
   public:
    virtual ~Home() = default;
    virtual void GiveBack(uint8_t* data, uint64_t note) noexcept = 0;
  };

  BlockBuffer() = default;
  BlockBuffer(uint8_t* data, uint32_t capacity, std::shared_ptr<Home> home,
              uint64_t note = 0) noexcept
      : data_(data), capacity_(capacity), note_(note), home_(std::move(home)) {}
  BlockBuffer(BlockBuffer&& other) noexcept;
  BlockBuffer& operator=(BlockBuffer&& other) noexcept;
  ~BlockBuffer() { Release(); }

  // Null for a buffer without memory (default-made or moved from).
  uint8_t* data() const { return data_; }
  uint32_t capacity() const { return capacity_; }

 private:
  void Release() noexcept;

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint64_t note_ = 0;  // the home's own, handed back with the memory
  std::shared_ptr<Home> home_;
};

// `capacity` bytes from the heap, not zeroed; freed when dropped.
BlockBuffer NewHeapBlockBuffer(uint32_t capacity);

class BlockCache {
 public:
  virtual ~BlockCache() = default;
  virtual uint32_t GetBlockLength() const = 0;
  // A fresh id, never 0xFFFFFFFF.
  virtual uint32_t RegisterClient() = 0;
  // Forgets the client and drops all its blocks.
  virtual void UnregisterClient(uint32_t client) = 0;
  // Copies `length` bytes from `offset` of the block to `destination`; false when the block is not
  // cached. A range beyond the stored block throws 0x15d012e (the block stays, now most recent).
  virtual bool ReadBlock(uint32_t client, uint32_t block, uint8_t* destination, uint32_t offset,
                         uint32_t length) = 0;
  // Takes the bytes of `data` over (the vector is left empty) and stores them as the block,
  // replacing a stored one. Empty data does nothing; more than the block length throws 0x15d012f
  // and leaves `data` with the caller.
  virtual void SaveBlock(uint32_t client, uint32_t block, std::vector<uint8_t>& data) = 0;
  // Memory for one full block, its bytes stale, never zeroed: a limited cache hands out the memory
  // of the blocks it let go (evicted, replaced or unregistered), so at its limit a reader's misses
  // neither allocate nor touch fresh pages; and it makes that memory in a few large pieces, so a
  // new cache's first blocks cost a few page faults, not one per page.
  virtual BlockBuffer TakeBlockBuffer() = 0;
  // As `SaveBlock`, for the first `length` bytes of `buffer`, which it takes over (`buffer` is left
  // without memory). A length of 0 does nothing; more than the block length or the buffer's
  // capacity throws 0x15d012f. Either leaves `buffer` with the caller.
  virtual void SaveFilledBlock(uint32_t client, uint32_t block, BlockBuffer& buffer,
                               uint32_t length) = 0;
};

// A block length of 0 throws 0x15d012f; a limit of 0 never evicts.
std::unique_ptr<BlockCache> CreateLruBlockCache(uint32_t block_length, uint32_t block_limit);

}  // namespace AppBackup
