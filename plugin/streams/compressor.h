// Block compressors: each call turns one whole input block into one self-contained compressed
// block. `CreateCompressor` picks the compressor for a compression level (0 to 12):
//
//   auto compressor = resizer::CreateCompressor(12, 0);
//   uint32_t written = compressor->Process(block, size, out,
//   compressor->GetMaxCompressedSize(size));
//
// Levels 1 to 12 write complete zlib streams (decodable alone with windowBits 15); level 0 writes
// the bytes and their little-endian Adler-32. Failures are thrown as `Common::Error` 0x70001, or as
// `NotEnoughMemory` (0x70002); a compressor stays usable after a failure. One thread at a time per
// compressor; different compressors are independent.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/streams/growable_buffer.h"

namespace resizer {

inline constexpr uint32_t kCompressorError = 0x70001;
inline constexpr uint32_t kCompressorNoMemory = 0x70002;
inline constexpr uint32_t kMaxCompressionLevel = 12;

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses all of `source` into `out` (room for `capacity` bytes); returns the bytes written.
  // Room of `GetMaxCompressedSize(size)` always suffices.
  virtual uint32_t Process(const uint8_t* source, uint32_t size, uint8_t* out,
                           uint32_t capacity) = 0;
  // The same, into `buffer` grown to `GetMaxCompressedSize(size)` first.
  virtual uint32_t CompressToBuffer(const uint8_t* source, uint32_t size, GrowableBuffer& buffer);
  // The largest output `Process` can give for `size` bytes; 0xFFFFFFFF when the bound does not fit
  // 32 bits (such blocks are refused).
  virtual uint32_t GetMaxCompressedSize(uint32_t size) = 0;
};

// Thrown when zlib or the allocator runs out of memory.
class NotEnoughMemory : public Common::Error {
 public:
  explicit NotEnoughMemory(const Common::Error& error) : Common::Error(error) {}
};

// Throws `NotEnoughMemory` with 0x70002 "Not enough memory.".
[[noreturn]] void Handler();

// The compressor of `level`. For levels 2 to 10 and 12 a non-zero `min_gain_percent` (1 to 100)
// adds a filter that stores blocks whose estimated gain is below n / (100 / min_gain_percent)
// bytes. Throws 0x70001 for a level above 12 or a percentage above 100.
std::unique_ptr<Compressor> CreateCompressor(uint32_t level, uint32_t min_gain_percent);

}  // namespace resizer
