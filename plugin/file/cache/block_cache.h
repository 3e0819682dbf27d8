// `AppBackup::BlockCache`: a process-local cache of fixed-length data blocks shared by many
// readers. A reader registers as a client and keys its blocks by (client id, block number); it
// asks for a block and on a miss reads the data itself and hands it over. `CreateLruBlockCache`
// makes the only kind: at its block limit it drops the least recently used block.
//
// Thread-safe: hits on many threads run side by side (a reader lock); saves and unregistering run
// alone; two hits racing on two threads may be ordered either way. Errors are thrown:
// 0x15d012f "An incorrect block length.", 0x15d012e "An incorrect block position.".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace AppBackup {

inline constexpr uint32_t kIncorrectBlockLengthError = 0x15d012f;
inline constexpr uint32_t kIncorrectBlockPositionError = 0x15d012e;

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
  // The memory of a full-length block the cache let go (evicted, replaced or unregistered), its
  // bytes stale, or an empty vector: a reader fills it and saves it back, so a cache at its limit
  // neither allocates nor zeroes. Only a limited cache keeps any, a few beyond its limit at most.
  virtual std::vector<uint8_t> TakeSpareBlock() = 0;
};

// A block length of 0 throws 0x15d012f; a limit of 0 never evicts.
std::unique_ptr<BlockCache> CreateLruBlockCache(uint32_t block_length, uint32_t block_limit);

}  // namespace AppBackup
