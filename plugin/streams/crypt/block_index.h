// The block index of an encrypted random-access stream: the blocks of the chain in plain-stream
// order, each with where it lies in the container (`start` to `size`) and in the plain stream
// (`data_offset`, `data_length`). It is built backwards from the container's end, trailer by
// trailer; over a container split into volumes ("GVIN", "PRLD") every volume ends with a block,
// and a run of missing volumes becomes one placeholder entry (`present` false) whose extent comes
// from its neighbours. Entries follow one another without gaps in both coordinates, and a
// placeholder is never last. Building throws `Common::Error`; nothing of the index is kept then.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/encrypted_block.h"

namespace Backup::Streams::Crypto {

class DecryptedStream;

// A volume that a block spans, in plain-stream coordinates.
struct VolumeRecord {
  int32_t volume_number = 0;
  uint64_t volume_start = 0;
  uint64_t volume_size = 0;
};

struct DecryptionBlock {
  DecryptionData data;                         // the parsed trailer; zeros but the extent for a
                                               // placeholder
  std::shared_ptr<DecryptedStream> decryptor;  // opened on the first read from the block
  std::vector<VolumeRecord> volumes;           // filled by the first volume query that needs it
  bool present = true;                         // false: stands for missing volumes
  std::shared_ptr<ri_file> container;
};

// Entries stay where they are while others are added at either end.
using DecryptionBlocks = std::deque<DecryptionBlock>;

// The index of the chain that ends at `end` in `container`; empty for an end of 0 or below. With
// `key_info_outside` the blocks' key information is held outside them. Uses the container's
// volumes when it answers "GVIN", else the trailers alone. Throws 0x2070002 (the container's
// error, if any, as cause) when no block is found, a volume query fails after blocks were read, the
// last volume is missing, or a placeholder cannot be measured (cause 0x40011); 0x2070009 when the
// volumes or offsets contradict one another; a trailer's own errors as they come.
DecryptionBlocks InitDecryptionBlocks(const std::shared_ptr<ri_file>& container, int64_t end,
                                      bool key_info_outside);

// The entry holding plain offset `offset` of a stream of `stream_size` bytes (the end belongs to
// the last entry), or `blocks.size()` with `error` set: 0x40002 past the end or before the first
// entry, 0x40011 for a placeholder when `require_present`.
size_t FindBlockByDataOffset(const DecryptionBlocks& blocks, uint64_t stream_size, uint64_t offset,
                             bool require_present, Common::Error& error);

}  // namespace Backup::Streams::Crypto
