#include "plugin/storage/chains/stream_over_positional_reader.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6A0E3C91F4B7D258;
// A block's count travels as 32 bits down to the file.
constexpr std::uint64_t kMaxBlockBytes = std::numeric_limits<std::uint32_t>::max();

std::u16string Decimal(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

class StreamOverPositionalReader final : public InputStream {
 public:
  StreamOverPositionalReader(std::shared_ptr<PositionalReader> reader, std::u16string name,
                             const ByteRange& range, std::u16string item)
      : reader_(std::move(reader)), name_(std::move(name)), range_(range), item_(std::move(item)) {}

  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    if (cut_) ThrowCut();
    // A reader that once delivered more than asked leaves the position past the range; nothing
    // outside the range is read from then on.
    const std::uint64_t remaining = range_.size - std::min(position_, range_.size);
    const ByteRange block{range_.position + std::min(position_, range_.size),
                          std::min({size, remaining, kMaxBlockBytes})};
    std::unique_ptr<Buffer> data = reader_->ReadBlock(name_, block);
    position_ += data->GetDataSize();
    if (data->GetDataSize() < block.size) {
      cut_ = true;
      ThrowCut();
    }
    if (position_ > range_.size) {
      // The text and label identify this report in logs; they stay as they are.
      SafeAssertFailed("CurrentPosition <= StreamRange.Size",
                       "sqlite_ranked/src/stream_over_positional_reader", __LINE__);
    }
    return data;
  }

 private:
  [[noreturn]] void ThrowCut() const {
    const std::u16string text = FormatMessageText(
        GetMessageText(kMsgItemDataEndsEarly), {item_, Decimal(position_), Decimal(range_.size)});
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kFileCorrupted, text.c_str());
  }

  const std::shared_ptr<PositionalReader> reader_;
  const std::u16string name_;
  const ByteRange range_;
  const std::u16string item_;
  std::uint64_t position_ = 0;  // consumed, relative to the start of the range
  bool cut_ = false;            // a block came back short: the entry ends inside the range
};

}  // namespace

std::unique_ptr<InputStream> CreateStreamOverPositionalReader(
    std::shared_ptr<PositionalReader> reader, const std::u16string& name, const ByteRange& range,
    const std::u16string& item) {
  return std::make_unique<StreamOverPositionalReader>(std::move(reader), name, range, item);
}

}  // namespace AppBackup
