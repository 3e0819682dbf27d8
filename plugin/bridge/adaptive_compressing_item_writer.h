// A decorator of an item writer that compresses every blob passing through it, whole or streamed,
// and picks the algorithm per blob tag from what earlier blobs of that tag achieved: a tag starts
// with an LZ4 frame; one whose output kept less than 95% of its input moves to the level's own
// algorithm (raw deflate), and through streams moves back when that keeps 95% or more. Nothing
// beside the data says which was used: an LZ4 frame begins with its magic number. Properties and
// all other operations pass through unchanged; child writers are wrapped alike and share what
// was learnt.
//
// A blob stream closed commits its compressed blob; one destroyed unclosed drops its target
// stream unclosed, so nothing is committed. Writers of one tree and their streams may run on
// different threads: the shared choices sit behind a spin lock. Errors are thrown: 0x15d0130
// when a compressing file cannot start (its error as cause), file errors of the writes, and the
// wrapped writer's errors unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "plugin/foundation/text/buffer.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/item_writer.h"

namespace AppBackup {

inline constexpr std::uint32_t kLz4Selector = 1;    // an LZ4 frame
inline constexpr std::uint32_t kLevelSelector = 0;  // the level's own algorithm

// The selector for a tag's next blob after one that turned `bytes_in` into `bytes_out`: LZ4 when
// bytes_out x 1000 / bytes_in is 950 or more; an empty input counts as compressible.
std::uint32_t SelectorAfter(std::uint64_t bytes_in, std::uint64_t bytes_out);

// What one writer tree has learnt, by tag. Level 0 always uses the level's algorithm and learns
// nothing.
class AdaptiveBufferCompressor {
 public:
  explicit AdaptiveBufferCompressor(std::uint32_t level) : level_(level) {}

  std::uint32_t GetLevel() const { return level_; }
  // The selector for the next blob of `tag`; a new tag gets LZ4.
  std::uint32_t SelectAlgorithm(std::uint8_t tag);
  void RecordOutcome(std::uint8_t tag, std::uint64_t bytes_in, std::uint64_t bytes_out);
  // The compressed form of `input` (null: empty). A tag on LZ4 whose output proves compressible
  // is compressed again with the level's algorithm, and the tag moves to it.
  std::unique_ptr<Buffer> CompressBuffer(const Buffer* input, std::uint8_t tag);

 private:
  const std::uint32_t level_;
  SpinLock lock_;                                    // held for a look-up or an update only
  std::map<std::uint8_t, std::uint32_t> selectors_;  // guarded by lock_
};

std::unique_ptr<ItemWriter> CreateAdaptiveCompressingItemWriter(std::shared_ptr<ItemWriter> target,
                                                                std::uint32_t level);

}  // namespace AppBackup
