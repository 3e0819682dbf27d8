/*
 * Writes one blob of an item into its rank's file while checking that the blob stays in one piece.
 * Construction fixes the start offset, each write must land at that start plus the bytes counted
 * so far, and closing passes rank, start and length to the item's header. The positional writer is
 * shared, so closing the blob neither flushes nor closes the rank file.
 */
#include "plugin/storage/ranked/internal/blob_output_stream.h"

#include <string>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/storage/ranked/internal/blob_files.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/streams/random_access_stubs.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xA47C0B2E61F95D83;

class BlobOutputStream final : public OutputStream {
 public:
  // `start_` is initialised from `writer_` and `name_`, so both must stay declared before it.
  BlobOutputStream(std::shared_ptr<PositionalWriter> writer, std::shared_ptr<ItemHeader> header,
                   std::uint8_t tag, std::uint32_t rank)
      : writer_(std::move(writer)),
        name_(GetRankBlobName(rank)),
        header_(std::move(header)),
        tag_(tag),
        rank_(rank),
        start_(writer_->GetStream(name_, EmptyBuffer()).position) {}

  void Write(std::unique_ptr<Buffer> data) override {
    const ByteRange range = writer_->GetStream(name_, *data);
    // With a start of 500 and 200 bytes written, the next must land at 700. If another blob
    // appended 50 in between, it lands at 750 and is refused.
    if (range.position != start_ + written_) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kBlobInterleavingErrorCode,
                                 GetMessageText(kMsgBlobInterleavingNotSupported));
    }
    written_ += range.size;
  }

  // A blob that was never written to is still recorded, with size 0 at its start.
  void Close() override { header_->SetBlob(tag_, BlobLocation{rank_, start_, written_}); }

 private:
  const std::shared_ptr<PositionalWriter> writer_;
  const std::u16string name_;
  const std::shared_ptr<ItemHeader> header_;
  const std::uint8_t tag_;
  const std::uint32_t rank_;
  const std::uint64_t start_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<OutputStream> CreateBlobOutputStream(std::shared_ptr<PositionalWriter> writer,
                                                     std::shared_ptr<ItemHeader> header,
                                                     std::uint8_t tag, std::uint32_t rank) {
  auto blob = std::make_unique<BlobOutputStream>(std::move(writer), std::move(header), tag, rank);
  return std::make_unique<RandomAccessOutputStreamStub>(
      PointerVariant<OutputStream>::Owned(std::move(blob)));
}

}  // namespace AppBackup
