/*
 * Turns unit content into stored bytes or a zlib stream and back, behind the `Compressor`
 * interface. The level picks the packer and, separately, the nibble, and the nibble alone picks
 * the unpacker, so both level functions must agree on which levels are stored. Packing handles the
 * whole input in one `Process` call when given the room `GetMaxOutputSize` asks for. Unpacking is
 * resumable: the caller repeats `Process` until the input is used up, then `Finish` until it
 * returns false.
 */
#include "plugin/archive/block/internal/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/streams/compressor.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x3C6E1F08A25D74B9;

// Ids of `resizer::CreateCompressor` behind levels 1 and 2; levels 3 to 11 use level - 1.
constexpr uint32_t kFastZipId = 12;
constexpr uint32_t kStoredZipId = 1;

class StoreProcessor : public Compressor {
 public:
  ProcessSizes Process(uint8_t* output, const uint8_t* input, ProcessSizes sizes) override {
    // Input and output advance together, so with little room the caller must offer the rest again:
    // 10 bytes with room for 4 give {4, 4}.
    const uint32_t count = std::min(sizes.input, sizes.output);
    if (count != 0) std::memcpy(output, input, count);
    return {count, count};
  }
  bool Finish(uint8_t*, uint32_t, uint32_t&) override { return false; }
  uint32_t GetMaxOutputSize(uint32_t size) override { return size; }
};

class ZlibCompressor : public Compressor {
 public:
  explicit ZlibCompressor(uint32_t id) : compressor_(resizer::CreateCompressor(id, 0)) {}

  // Only codec failures are wrapped, with the original error kept as the cause; errors with other
  // codes pass through unchanged.
  ProcessSizes Process(uint8_t* output, const uint8_t* input, ProcessSizes sizes) override {
    try {
      return {sizes.input, compressor_->Process(input, sizes.input, output, sizes.output)};
    } catch (const Common::Error& error) {
      if (error.GetCode() != resizer::kCompressorError) throw;
      Common::Error wrapped = MakeCompressionError(TARVO_ERROR_SITE(kSiteConstant));
      SetErrorCause(wrapped, error);
      throw wrapped;
    }
  }
  bool Finish(uint8_t*, uint32_t, uint32_t&) override { return false; }
  uint32_t GetMaxOutputSize(uint32_t size) override {
    return compressor_->GetMaxCompressedSize(size);
  }

 private:
  std::unique_ptr<resizer::Compressor> compressor_;
};

class ZlibDecompressor : public Compressor {
 public:
  ZlibDecompressor() {
    if (inflateInit(&stream_) != Z_OK)
      throw MakeDecompressionError(TARVO_ERROR_SITE(kSiteConstant));
  }
  ~ZlibDecompressor() override { inflateEnd(&stream_); }
  // A copy would share zlib's inflate state, and both destructors would free it.
  ZlibDecompressor(const ZlibDecompressor&) = delete;
  ZlibDecompressor& operator=(const ZlibDecompressor&) = delete;

  ProcessSizes Process(uint8_t* output, const uint8_t* input, ProcessSizes sizes) override {
    stream_.next_in = const_cast<Bytef*>(input);
    stream_.avail_in = sizes.input;
    stream_.next_out = output;
    stream_.avail_out = sizes.output;
    // Z_BUF_ERROR is negative too, so a call that can make no progress, for lack of room for
    // instance, throws. After the stream's end, inflate moves nothing and the result is {0, 0}.
    if (inflate(&stream_, Z_NO_FLUSH) < 0) {
      throw MakeDecompressionError(TARVO_ERROR_SITE(kSiteConstant));
    }
    return {sizes.input - stream_.avail_in, sizes.output - stream_.avail_out};
  }

  // Call it once `Process` has taken all input, because the input pointers are dropped here. It
  // returns true until inflate reports the stream's end, even if this call filled the buffer.
  bool Finish(uint8_t* output, uint32_t capacity, uint32_t& produced) override {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    stream_.next_out = output;
    stream_.avail_out = capacity;
    const int result = inflate(&stream_, Z_FINISH);
    produced = capacity - stream_.avail_out;
    // Z_BUF_ERROR with output is only a full buffer; without output before the stream's end, the
    // zlib stream was cut short and no further call can end it.
    const bool failed = result < 0 && result != Z_BUF_ERROR;
    if (failed || (result != Z_STREAM_END && produced == 0)) {
      throw MakeDecompressionError(TARVO_ERROR_SITE(kSiteConstant));
    }
    return result != Z_STREAM_END;
  }

  uint32_t GetMaxOutputSize(uint32_t size) override {
    // A working size, not a limit: zlib data can grow far more, and further calls fetch the rest.
    // 4000000000 would give 5200000000 and is capped, since converting a double outside the
    // `uint32_t` range is undefined.
    const double bound = static_cast<double>(size) * 1.3;
    return bound >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bound);
  }

 private:
  z_stream stream_{};
};

}  // namespace

uint8_t CompressionNibbleOfLevel(uint32_t level) {
  if (level == 0) return kStoredNibble;
  if (level <= kMaxCompressionLevel) return kZlibNibble;
  SafeAssertFailed("!\"Undifined compression type\"", __FILE__, __LINE__);
  throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "GetCompressionType", 1));
}

std::unique_ptr<Compressor> CreateArchiveCompressor(uint32_t level) {
  if (level == 0) return std::make_unique<StoreProcessor>();
  if (level == 1) return std::make_unique<ZlibCompressor>(kFastZipId);
  if (level == 2) return std::make_unique<ZlibCompressor>(kStoredZipId);
  if (level <= kMaxCompressionLevel) return std::make_unique<ZlibCompressor>(level - 1);
  throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
}

std::unique_ptr<Compressor> CreateArchiveDecompressor(uint8_t nibble) {
  if (nibble == kZlibNibble) return std::make_unique<ZlibDecompressor>();
  return std::make_unique<StoreProcessor>();
}

}  // namespace ArchiveApi
