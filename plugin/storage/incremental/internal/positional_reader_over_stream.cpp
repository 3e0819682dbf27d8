/*
 * Serves byte ranges of one owned file as buffers, and turns the file's failures into thrown
 * errors.
 */
#include "plugin/storage/incremental/internal/positional_reader_over_stream.h"

#include <utility>

#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/buffer.h"

namespace AppBackup::Incremental {
namespace {

// These sites were first issued by the item reader, which read its bunch's blob stream itself:
// they keep its constant, function names and lines.
constexpr std::uint64_t kItemReaderSite = 0xB83E5D17C40A69F2;
constexpr std::uint32_t kInvalidFileErrorCode = 0x15D0130;

class PositionalReaderOverStream final : public PositionalReader {
 public:
  explicit PositionalReaderOverStream(std::unique_ptr<ri_file> file) : file_(std::move(file)) {}

  std::unique_ptr<Buffer> ReadBlock(const std::u16string&, const ByteRange& range) override {
    // The range is absolute in the file, so the position left by an earlier read does not matter.
    CheckedSeek(TARVO_ERROR_SITE_AT(kItemReaderSite, "ReadBlock", 50), *file_, range.position);
    std::unique_ptr<Buffer> buffer = CreateUninitializedBuffer(range.size);
    const std::uint32_t done =
        CheckedReadUpTo(TARVO_ERROR_SITE_AT(kItemReaderSite, "ReadBlock", 53), *file_,
                        buffer->GetData(), static_cast<std::uint32_t>(range.size));
    PointerVariant<Buffer> whole = PointerVariant<Buffer>::Owned(std::move(buffer));
    // Cuts the result to the bytes read: a range of 100 with 30 left in the file gives a region of
    // 30, so the uninitialized tail of the buffer is not handed out.
    return CreateBufferRegion(whole, done);
  }

  std::uint64_t GetSize(const std::u16string&) override {
    const std::uint64_t size = file_->GetSize();
    // The size call reports failure through the file's error state rather than by throwing, so
    // that state must be checked before the size is used.
    if (file_->HasError()) {
      Common::Error error =
          InitErrorWithMessage(TARVO_ERROR_SITE_AT(kItemReaderSite, "GetSize", 60),
                               kInvalidFileErrorCode, GetMessageText(kMsgInvalidFileDetected));
      throw SetErrorCause(error, TakeFileObjectError(*file_));
    }
    return size;
  }

 private:
  const std::unique_ptr<ri_file> file_;
};

}  // namespace

std::unique_ptr<PositionalReader> CreatePositionalReaderOverStream(std::unique_ptr<ri_file> file) {
  return std::make_unique<PositionalReaderOverStream>(std::move(file));
}

}  // namespace AppBackup::Incremental
