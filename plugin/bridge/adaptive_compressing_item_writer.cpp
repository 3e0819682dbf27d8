/*
 * Compresses blobs on their way to a wrapped item writer and picks each blob's algorithm from the
 * ratio that earlier blobs of the same tag reached. A whole blob is compressed in memory and
 * measured at once. A streamed blob runs through `AdaptiveOutputStream` into a compressing file,
 * whose output `CountingSinkFile` counts and passes to the target stream. Both paths can feed
 * `RecordOutcome`, and `SelectAlgorithm` hands what it stored to the tag's next blob. A stream has
 * to be closed for its data to be committed and its ratio recorded.
 */
#include "plugin/bridge/adaptive_compressing_item_writer.h"

#include <mutex>
#include <utility>
#include <vector>

#include "plugin/bridge/internal/blob_transforming_writer.h"
#include "plugin/bridge/internal/file_helpers.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/streams/compressing_stream.h"
#include "plugin/streams/file_over_stream.h"
#include "plugin/streams/random_access_stubs.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2D7C5E19B08F4A63;
// Ratios are compared in whole thousandths: 949 bytes left of 1000 give 949, just under the limit
// below.
constexpr std::uint64_t kRatioScale = 1000;
constexpr std::uint64_t kPoorRatio = 950;  // the output kept 95% or more
constexpr std::uint32_t kFileWriteErrorCode = 0x40003;
// What the compressing files are told: write the checksum trailer, never restart.
constexpr bool kWriteChecksum = true;
constexpr bool kRestartable = false;

// A new compressing file over `sink`.
std::unique_ptr<o_file> OpenCompressingFile(std::shared_ptr<o_file> sink, std::uint32_t level,
                                            std::uint32_t selector) {
  std::unique_ptr<o_file> file = Backup::Streams::Compression::CreateCompressingStream(
      std::move(sink), level, kWriteChecksum, kRestartable, selector);
  // A compressing file that could not start carries its error in its slot, so it is checked here,
  // before anything is written to it.
  Detail::CheckNewFile(TARVO_ERROR_SITE_AT(kSiteConstant, "CreateCompressingOFile", __LINE__),
                       *file);
  return file;
}

std::vector<std::uint8_t> Compress(const Buffer* input, std::uint32_t level,
                                   std::uint32_t selector) {
  // Shared, because the compressing file holds one reference while this function needs the blob
  // after that file is gone.
  auto sink = std::make_shared<OFileOverBlob>();
  std::unique_ptr<o_file> file = OpenCompressingFile(sink, level, selector);
  Detail::WriteWholeBuffer(TARVO_ERROR_SITE_AT(kSiteConstant, "CompressBuffer", __LINE__), *file,
                           input);
  CheckedFlush(TARVO_ERROR_SITE_AT(kSiteConstant, "CompressBuffer", __LINE__), *file);
  // The file goes before the blob is read, so anything it might still write on destruction is
  // already in the sink.
  file.reset();
  return sink->GetBlob();
}

// The byte counts of one blob stream, for the tag's next choice.
struct RatioCollector {
  std::uint64_t bytes_in = 0;   // what the client wrote
  std::uint64_t bytes_out = 0;  // compressed bytes that reached the target
};

// The compressing file's sink: writes go to the target stream, the finishing flush closes it.
// Failures land in the error slot as 0x40003 over what went wrong.
class CountingSinkFile final : public o_file {
 public:
  CountingSinkFile(std::unique_ptr<OutputStream> target, std::shared_ptr<RatioCollector> counts)
      : target_(std::move(target)), counts_(std::move(counts)) {}

  // A piece is taken whole or not at all: `done` becomes `size` only after the target accepted the
  // data, and stays 0 on failure.
  void Write(const void* data, std::uint32_t size, std::uint32_t* done) override {
    *done = 0;
    Run([&] {
      if (data == nullptr && size != 0) {
        ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "data || !dataSize");
      }
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // The bytes are copied into a buffer the target stream then owns, since `data` belongs to
      // the caller.
      target_->Write(CreateBufferOverBlob(std::vector<std::uint8_t>(bytes, bytes + size)));
      *done = size;
      counts_->bytes_out += size;
    });
  }
  void Flush() override {
    // Each call closes the target, so this sink relies on being flushed only once its data is
    // complete.
    Run([&] { target_->Close(); });
  }

 private:
  // Turns an exception of `action` into an error in this file's slot, which is where the users of
  // an `o_file` look for failures.
  template <class Action>
  void Run(Action action) {
    try {
      action();
    } catch (...) {
      Common::Error error = InitErrorWithMessage(
          TARVO_ERROR_SITE(kSiteConstant), kFileWriteErrorCode, GetMessageText(kMsgFileWriteError));
      // Works on the exception still being handled, so it has to stay inside the handler. A target
      // failing with 0x15d0999 leaves a chain that holds both 0x40003 and 0x15d0999.
      try {
        error_ = ErrorFromCurrentException(error);
      } catch (...) {
        error_ = error;  // not an error of ours: the write error alone
      }
    }
  }

  const std::unique_ptr<OutputStream> target_;
  const std::shared_ptr<RatioCollector> counts_;
};

// The client's end of a streamed blob. It counts the plain bytes, while the sink at the far end
// adds the compressed ones to the same `RatioCollector`.
class AdaptiveOutputStream final : public OutputStream {
 public:
  AdaptiveOutputStream(std::unique_ptr<o_file> file, std::shared_ptr<RatioCollector> counts,
                       std::shared_ptr<AdaptiveBufferCompressor> compressor, std::uint8_t tag)
      : file_(std::move(file)),
        counts_(std::move(counts)),
        compressor_(std::move(compressor)),
        tag_(tag) {}
  ~AdaptiveOutputStream() override {
    if (closed_) return;
    // An error in its slot keeps the compressing file from finishing the data (and closing the
    // target) as it goes: a stream never closed commits nothing.
    SetFileObjectError(*file_, InitError(TARVO_ERROR_SITE(kSiteConstant), kInvalidObjectErrorCode));
  }

  void Write(std::unique_ptr<Buffer> data) override {
    if (data == nullptr || data->GetDataSize() == 0) return;
    counts_->bytes_in += data->GetDataSize();
    Detail::WriteWholeBuffer(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", __LINE__), *file_,
                             data.get());
  }
  void Close() override {
    // The flush pushes the last compressed bytes through the sink and closes the target, so
    // `bytes_out` is final only after it.
    CheckedFlush(TARVO_ERROR_SITE_AT(kSiteConstant, "Close", __LINE__), *file_);
    // Set only once the flush has succeeded: after a `Close` that threw, the destructor still
    // treats the stream as unclosed.
    closed_ = true;
    if (compressor_->GetLevel() == 0) return;
    compressor_->RecordOutcome(tag_, counts_->bytes_in, counts_->bytes_out);
  }

 private:
  const std::unique_ptr<o_file> file_;
  const std::shared_ptr<RatioCollector> counts_;
  const std::shared_ptr<AdaptiveBufferCompressor> compressor_;
  const std::uint8_t tag_;
  bool closed_ = false;
};

class AdaptiveCompressingItemWriter final : public Detail::BlobTransformingItemWriter {
 public:
  AdaptiveCompressingItemWriter(PointerVariant<ItemWriter> target,
                                std::shared_ptr<AdaptiveBufferCompressor> compressor)
      : BlobTransformingItemWriter(std::move(target)), compressor_(std::move(compressor)) {}

  // Builds the path from client to stream, compressing file, counting sink and target. The
  // algorithm is fixed here for the whole blob: streamed data cannot be compressed a second time,
  // so its ratio only helps the next blob of the tag.
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    std::unique_ptr<OutputStream> target = Wrapped().CreateBlob(blob);
    auto counts = std::make_shared<RatioCollector>();
    auto sink = std::make_shared<CountingSinkFile>(std::move(target), counts);
    const std::uint32_t selector = compressor_->SelectAlgorithm(blob.identity.tag);
    std::unique_ptr<o_file> file =
        OpenCompressingFile(std::move(sink), compressor_->GetLevel(), selector);
    auto stream = std::make_unique<AdaptiveOutputStream>(std::move(file), std::move(counts),
                                                         compressor_, blob.identity.tag);
    return std::make_unique<RandomAccessOutputStreamStub>(
        PointerVariant<OutputStream>::Owned(std::move(stream)));
  }

 protected:
  std::unique_ptr<Buffer> TransformBlob(const Buffer* data, std::uint8_t tag) override {
    return compressor_->CompressBuffer(data, tag);
  }
  std::unique_ptr<ItemWriter> WrapChild(std::unique_ptr<ItemWriter> child) override {
    return std::make_unique<AdaptiveCompressingItemWriter>(
        PointerVariant<ItemWriter>::Owned(std::move(child)), compressor_);
  }

 private:
  const std::shared_ptr<AdaptiveBufferCompressor> compressor_;
};

}  // namespace

// 960000 bytes from 1000000 give 960 and choose LZ4; 400000 give 400 and choose the level's
// algorithm. The division rounds down, so 9499 of 10000 counts as 949 and is still compressible.
std::uint32_t SelectorAfter(std::uint64_t bytes_in, std::uint64_t bytes_out) {
  if (bytes_in == 0) return kLevelSelector;
  return bytes_out * kRatioScale / bytes_in >= kPoorRatio ? kLz4Selector : kLevelSelector;
}

std::uint32_t AdaptiveBufferCompressor::SelectAlgorithm(std::uint8_t tag) {
  if (level_ == 0) return kLevelSelector;
  std::lock_guard guard(lock_);
  // Inserts LZ4 only for a tag not seen before; a choice already recorded is returned unchanged.
  return selectors_.try_emplace(tag, kLz4Selector).first->second;
}

void AdaptiveBufferCompressor::RecordOutcome(std::uint8_t tag, std::uint64_t bytes_in,
                                             std::uint64_t bytes_out) {
  const std::uint32_t selector = SelectorAfter(bytes_in, bytes_out);
  std::lock_guard guard(lock_);
  // The latest outcome replaces the earlier one without averaging, so of two streams of a tag open
  // at once, the one that closes last decides.
  selectors_[tag] = selector;
}

std::unique_ptr<Buffer> AdaptiveBufferCompressor::CompressBuffer(const Buffer* input,
                                                                 std::uint8_t tag) {
  const std::uint32_t selector = SelectAlgorithm(tag);
  std::vector<std::uint8_t> bytes = Compress(input, level_, selector);
  // Only an LZ4 pass is measured. Once a tag uses the level's algorithm, whole blobs leave it
  // there, and only a closed stream can move it back.
  if (selector == kLz4Selector) {
    const std::uint64_t size = input == nullptr ? 0 : input->GetDataSize();
    RecordOutcome(tag, size, bytes.size());
    // Compressible after all: the level's stronger algorithm is worth a second pass.
    if (SelectorAfter(size, bytes.size()) == kLevelSelector) {
      // Names the selector outright instead of asking `SelectAlgorithm` again, as another thread
      // may have changed the tag's choice since.
      bytes = Compress(input, level_, kLevelSelector);
    }
  }
  return CreateBufferOverBlob(bytes);
}

std::unique_ptr<ItemWriter> CreateAdaptiveCompressingItemWriter(std::shared_ptr<ItemWriter> target,
                                                                std::uint32_t level) {
  return std::make_unique<AdaptiveCompressingItemWriter>(
      PointerVariant<ItemWriter>::Shared(std::move(target)),
      std::make_shared<AdaptiveBufferCompressor>(level));
}

}  // namespace AppBackup
