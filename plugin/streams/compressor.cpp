/*
 * Compresses single blocks in memory. CreateCompressor maps a level to an encoder and may wrap it
 * in a filter that stores blocks with too little to gain. Callers size their output with
 * GetMaxCompressedSize and then call Process, or let CompressToBuffer do both. Bounds are computed
 * in 64 bits, since a block near 4 GiB can have a bound that no 32-bit count can hold; such blocks
 * are refused. Failures are thrown, with running out of memory kept apart from the other errors.
 */
#include "plugin/streams/compressor.h"

#include <zlib.h>

#include <cstring>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/compression_gain.h"
#include "plugin/streams/fast_zip.h"

namespace resizer {

namespace {

constexpr uint64_t kCompressorSite = 0x3C5A91E07D2B4F60;
constexpr uint64_t kMemoryErrorSite = 0x6E0F2A9C41B7D350;

// The noreturn mark lets functions end with a call to Fail where a return value would otherwise be
// needed.
[[noreturn]] void Fail(const Common::LineTag& site, const char* text) {
  throw InitErrorWithAnsiMessage(site, kCompressorError, text);
}

// The bound as a 32-bit count, or 0xFFFFFFFF when it does not fit.
uint32_t Saturate(uint64_t bound) {
  return bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
}

// Every compressor refuses a block whose bound does not fit 32 bits: its output could not be
// counted.
void CheckBlockSize(uint64_t bound) {
  if (bound > UINT32_MAX)
    Fail(TARVO_ERROR_SITE(kCompressorSite), "Internal error: block too large to compress");
}

// Also refuses a destination smaller than the bound, with `text` at `site`.
void CheckRoom(const Common::LineTag& site, uint64_t bound, uint32_t capacity, const char* text) {
  // The block size is checked first, so an oversized block gets its own message and not the one
  // about a small destination.
  CheckBlockSize(bound);
  if (capacity < bound) Fail(site, text);
}

uint64_t StoredZipBound(uint32_t size) { return GetZipCompressedBound(size); }
// Allows one byte in a thousand plus 12: 100000 bytes give 100112. Widening the size first keeps
// the sum from wrapping.
uint64_t ZLibBound(uint32_t size) { return uint64_t{size} + size / 1000 + 12; }

// The output is the plain block followed by its Adler-32, low byte first, with no header. An empty
// block still gives 4 bytes.
class UncompressedCompressor : public Compressor {
 public:
  uint32_t Process(const uint8_t* source, uint32_t size, uint8_t* out, uint32_t capacity) override {
    CheckRoom(TARVO_ERROR_SITE(kCompressorSite), uint64_t{size} + 4, capacity,
              "Internal error: UncompressedCompressor destination buffer too small");
    // An empty block may come with a null source, which memcpy must not be given even for 0 bytes.
    if (size > 0) std::memcpy(out, source, size);
    // 1 is the standard start value of Adler-32, and so also the checksum of an empty block.
    const uint32_t adler = Adler32(source, size, 1);
    PutLittleEndian(out + size, adler, 4);
    return size + 4;
  }
  uint32_t GetMaxCompressedSize(uint32_t size) override { return Saturate(uint64_t{size} + 4); }
};

class UncompressedZipCompressor : public Compressor {
 public:
  uint32_t Process(const uint8_t* source, uint32_t size, uint8_t* out, uint32_t capacity) override {
    CheckRoom(TARVO_ERROR_SITE(kCompressorSite), StoredZipBound(size), capacity,
              "Internal error: UncompressedZipCompressor destination buffer too small");
    return StoredZlibCompress(source, size, out);
  }
  uint32_t GetMaxCompressedSize(uint32_t size) override { return Saturate(StoredZipBound(size)); }
};

class FastZipCompressor : public Compressor {
 public:
  uint32_t Process(const uint8_t* source, uint32_t size, uint8_t* out, uint32_t capacity) override {
    // FastZipCompress is not told the capacity, so this check has to come before it; the output is
    // expected to stay within the stored bound.
    CheckRoom(TARVO_ERROR_SITE(kCompressorSite), StoredZipBound(size), capacity,
              "Internal error: FastZipCompressor destination buffer too small");
    return FastZipCompress(source, size, out);
  }
  uint32_t GetMaxCompressedSize(uint32_t size) override { return Saturate(StoredZipBound(size)); }
};

struct ZlibSettings {
  int level;
  int strategy;
};

// The block compressors' own table (the compressing files keep a different one): 0 and 1 store,
// 2 to 10 are zlib levels 1 to 9, 11 is level 1 Huffman-only, 12 is level 1.
ZlibSettings BlockZlibSettings(uint32_t level) {
  // CreateCompressor sends levels 0, 1 and 12 to other classes, so from there only 2 to 11 arrive.
  if (level <= 1) return {0, Z_DEFAULT_STRATEGY};
  if (level <= 10) return {static_cast<int>(level) - 1, Z_DEFAULT_STRATEGY};
  if (level == 11) return {1, Z_HUFFMAN_ONLY};
  if (level > kMaxCompressionLevel)
    SafeAssertFailed("false", "core/include/backup/compression_level", 56);
  return {1, Z_DEFAULT_STRATEGY};
}

// Keeps one deflate state for its whole life and resets it for each block, which saves allocating
// it again. Calls to Process on one object must therefore not overlap.
class ZLibCompressor : public Compressor {
 public:
  explicit ZLibCompressor(uint32_t level) {
    const ZlibSettings settings = BlockZlibSettings(level);
    // Positive window bits give a zlib header and trailer around the data, unlike the raw deflate
    // of the compressing files.
    const int result =
        deflateInit2(&stream_, settings.level, Z_DEFLATED, MAX_WBITS, 8, settings.strategy);
    if (result == Z_MEM_ERROR) Handler();
    if (result != Z_OK)
      Fail(TARVO_ERROR_SITE(kCompressorSite), "Internal error: deflateInit failed");
  }
  ~ZLibCompressor() override { deflateEnd(&stream_); }
  // A copy would share the internal deflate state, and both destructors would free it.
  ZLibCompressor(const ZLibCompressor&) = delete;
  ZLibCompressor& operator=(const ZLibCompressor&) = delete;

  uint32_t Process(const uint8_t* source, uint32_t size, uint8_t* out, uint32_t capacity) override {
    // Only the block size is checked here, not the capacity. A destination below the bound works
    // if the output happens to fit.
    CheckBlockSize(ZLibBound(size));
    const int reset = deflateReset(&stream_);
    if (reset == Z_MEM_ERROR) Handler();
    if (reset != Z_OK)
      Fail(TARVO_ERROR_SITE(kCompressorSite), "Internal error: deflateReset failed");
    stream_.next_in = const_cast<uint8_t*>(source);
    stream_.avail_in = size;
    stream_.next_out = out;
    stream_.avail_out = capacity;
    const int result = deflate(&stream_, Z_FINISH);
    // Only Z_STREAM_END means that the whole block is out. When the destination fills up, deflate
    // returns another code and the call ends in Fail.
    if (result == Z_STREAM_END) return static_cast<uint32_t>(stream_.next_out - out);
    if (result == Z_MEM_ERROR) Handler();
    Fail(TARVO_ERROR_SITE(kCompressorSite), "Internal error: deflate failed");
  }
  uint32_t GetMaxCompressedSize(uint32_t size) override { return Saturate(ZLibBound(size)); }

 private:
  z_stream stream_{};
};

// Stores blocks that would not shrink enough to pay for decompressing them.
class CompressionFilter : public UncompressedZipCompressor {
 public:
  CompressionFilter(std::unique_ptr<Compressor> inner, uint32_t divisor)
      : inner_(std::move(inner)), divisor_(divisor) {}

  uint32_t Process(const uint8_t* source, uint32_t size, uint8_t* out, uint32_t capacity) override {
    // With a minimum gain of 5 percent the divisor is 20, so a block of 65536 bytes must promise
    // 3276 saved bytes. A block shorter than the divisor has a limit of 0, which no estimate falls
    // below, so it goes to the inner compressor.
    const uint32_t limit = size / divisor_;
    if (EstimateCompressionGain(source, size, limit) < limit)
      return UncompressedZipCompressor::Process(source, size, out, capacity);
    return inner_->Process(source, size, out, capacity);
  }
  // Never below the stored bound for the compressors a filter wraps, so either branch fits.
  uint32_t GetMaxCompressedSize(uint32_t size) override {
    return inner_->GetMaxCompressedSize(size);
  }

 private:
  std::unique_ptr<Compressor> inner_;
  uint32_t divisor_;  // 100 / min_gain_percent, 1 to 100
};

}  // namespace

// Grows the buffer to the worst case before compressing. The returned count, not the buffer's
// size, tells how much of it is output.
uint32_t Compressor::CompressToBuffer(const uint8_t* source, uint32_t size,
                                      GrowableBuffer& buffer) {
  const uint32_t bound = GetMaxCompressedSize(size);
  // UINT32_MAX is the mark for a bound that does not fit, so it must be caught before it is used
  // as a size.
  if (bound == UINT32_MAX)
    Fail(TARVO_ERROR_SITE(kCompressorSite), "Internal error: block too large to compress");
  GrowBuffer(buffer, bound);
  return Process(source, size, buffer.data, bound);
}

void Handler() {
  throw NotEnoughMemory(InitErrorWithMessage(TARVO_ERROR_SITE(kMemoryErrorSite),
                                             kCompressorNoMemory,
                                             GetMessageText(kMsgNotEnoughMemory)));
}

std::unique_ptr<Compressor> CreateCompressor(uint32_t level, uint32_t min_gain_percent) {
  // A percentage above 100 would make the divisor 0.
  if (level > kMaxCompressionLevel || min_gain_percent > 100) {
    Fail(TARVO_ERROR_SITE(kCompressorSite),
         "Internal error: unknown compression algorithm in CreateCompressor");
  }
  // Levels 0, 1 and 11 ignore the minimum gain. The first two do not shrink anything, and the
  // estimate counts only repeated matches, which Huffman-only coding does not use.
  if (level == 0) return std::make_unique<UncompressedCompressor>();
  if (level == 1) return std::make_unique<UncompressedZipCompressor>();
  if (level == 11) return std::make_unique<ZLibCompressor>(level);
  std::unique_ptr<Compressor> compressor;
  if (level == 12) {
    compressor = std::make_unique<FastZipCompressor>();
  } else {
    compressor = std::make_unique<ZLibCompressor>(level);
  }
  if (min_gain_percent == 0) return compressor;
  // The division rounds down: 30 percent gives a divisor of 3, so a third of the block is
  // required, and 51 to 100 all give 1.
  return std::make_unique<CompressionFilter>(std::move(compressor), 100 / min_gain_percent);
}

}  // namespace resizer
