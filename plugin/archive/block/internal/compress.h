// Compression processors: one interface packs a unit on the way out and unpacks it on the way in.
// `CreateArchiveCompressor` picks the packer for a compression level (0 stored, 1 fast zip,
// 2 stored deflate blocks, 3-11 zlib level - 2), `CreateArchiveDecompressor` the unpacker for a
// block's nibble. Every non-zero level writes one complete zlib stream, so one reader serves all.
// A processor is used by one thread at a time; failures are thrown as `Common::Error` (0x1703E8,
// 0x1703F4, 0x1703F5).
#pragma once

#include <cstdint>
#include <memory>

namespace ArchiveApi {

inline constexpr uint32_t kMaxCompressionLevel = 11;

struct ProcessSizes {
  uint32_t input;   // in: bytes offered; out: bytes consumed
  uint32_t output;  // in: room; out: bytes produced
};

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Moves data from `input` to `output`; `sizes` holds {input size, output room} on entry.
  virtual ProcessSizes Process(uint8_t* output, const uint8_t* input, ProcessSizes sizes) = 0;
  // Flushes what the processor still holds; `produced` is left alone when nothing is written.
  // True while more output waits for a further call.
  virtual bool Finish(uint8_t* output, uint32_t capacity, uint32_t& produced) = 0;
  // The output room a caller provides for `size` input bytes.
  virtual uint32_t GetMaxOutputSize(uint32_t size) = 0;
};

// The nibble of the block header word for `level`: 0 for level 0, 8 for 1 to 11; any other level
// fails with 0x1703E8.
uint8_t CompressionNibbleOfLevel(uint32_t level);

// Throws 0x1703E8 for a level above 11.
std::unique_ptr<Compressor> CreateArchiveCompressor(uint32_t level);
// Nibble 8 gives the zlib reader, every other value the store processor. Throws 0x1703F5 when zlib
// cannot start.
std::unique_ptr<Compressor> CreateArchiveDecompressor(uint8_t nibble);

}  // namespace ArchiveApi
