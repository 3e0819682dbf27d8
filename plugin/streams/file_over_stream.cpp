/*
 * Bridges two ways of reporting failure: streams throw, while file objects keep an error slot and
 * report a byte count through `done`. Both stream adaptors zero the count, return early on a kept
 * error or an empty request, then make one stream call inside a try block whose handler fills the
 * slot. The in-memory file appends to a vector instead and throws on a bad source. CopyStream has
 * no slot, so a stream's exception goes straight to its caller.
 */
#include "plugin/streams/file_over_stream.h"

#include <cstring>
#include <utility>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/streams/memory_allocator.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x1E7B94C2A86D503F;

class IFileOverInputStream final : public i_file {
 public:
  explicit IFileOverInputStream(PointerVariant<InputStream> stream) : stream_(std::move(stream)) {}

  void Read(void* buffer, std::uint32_t size, std::uint32_t* done) override {
    *done = 0;
    if (HasError() || size == 0) return;
    try {
      const std::unique_ptr<Buffer> data = stream_->Read(size);
      // Stays 64 bits wide until it has been compared with `size`; narrowing first could hide an
      // oversized answer.
      const std::uint64_t got = data->GetDataSize();
      // A stream that returns more than asked would overrun the caller's memory.
      if (got > size) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "size <= count");
      if (got != 0) std::memcpy(buffer, data->GetData(), got);
      *done = static_cast<std::uint32_t>(got);
    } catch (const Common::Error& error) {
      error_ = error;
    }
  }

 private:
  PointerVariant<InputStream> stream_;
};

class OFileOverOutputStream final : public o_file {
 public:
  OFileOverOutputStream(PointerVariant<OutputStream> stream,
                        std::shared_ptr<MemoryAllocator> allocator)
      : stream_(std::move(stream)), allocator_(std::move(allocator)) {}
  ~OFileOverOutputStream() override {
    allocator_.reset();
    stream_.Reset();
  }

  void Write(const void* buffer, std::uint32_t size, std::uint32_t* done) override {
    *done = 0;
    if (HasError() || size == 0) return;
    try {
      // ToBuffer runs inside the try block too, so a null `buffer` with a non-zero size becomes a
      // write error in the slot, and the stream is not called.
      stream_->Write(ToBuffer(buffer, size, *allocator_));
      *done = size;
    } catch (const Common::Error& error) {
      Common::Error failure =
          MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", __LINE__), kFileWriteError);
      error_ = SetErrorCause(failure, error);
    }
  }

 private:
  PointerVariant<OutputStream> stream_;
  std::shared_ptr<MemoryAllocator> allocator_;
};

}  // namespace

std::unique_ptr<i_file> CreateIFileOverInputStream(PointerVariant<InputStream> stream) {
  return std::make_unique<IFileOverInputStream>(std::move(stream));
}

std::unique_ptr<o_file> CreateOFileOverOutputStream(PointerVariant<OutputStream> stream) {
  return std::make_unique<OFileOverOutputStream>(std::move(stream), CreateDirectMemoryAllocator());
}

void OFileOverBlob::Write(const void* buffer, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  if (HasError() || size == 0) return;
  // Thrown to the caller rather than kept in the slot; `*done` is already 0 and `blob_` is
  // unchanged.
  if (buffer == nullptr) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "buffer");
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  blob_.insert(blob_.end(), bytes, bytes + size);
  *done = size;
}

void CopyStream(InputStream& input, OutputStream& output, std::uint32_t block_size) {
  if (block_size == 0) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "blockSize");
  for (;;) {
    std::unique_ptr<Buffer> block = input.Read(block_size);
    // A short block does not end the copy: with `block_size` 4, pieces of 5 and 1 bytes become
    // writes of 4, 1 and 1.
    if (block->GetDataSize() == 0) return;
    output.Write(std::move(block));
  }
}

}  // namespace AppBackup
