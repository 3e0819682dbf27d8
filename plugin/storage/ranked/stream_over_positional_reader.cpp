#include "plugin/storage/ranked/stream_over_positional_reader.h"

#include <algorithm>
#include <utility>

#include "plugin/foundation/errors/safe_assert.h"

namespace AppBackup {
namespace {

class StreamOverPositionalReader final : public InputStream {
 public:
  StreamOverPositionalReader(std::shared_ptr<PositionalReader> reader, std::u16string name,
                             const ByteRange& range)
      : reader_(std::move(reader)), name_(std::move(name)), range_(range) {}

  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    // A reader that once delivered more than asked leaves the position past the range; nothing
    // outside the range is read from then on.
    const std::uint64_t remaining = range_.size - std::min(position_, range_.size);
    const ByteRange block{range_.position + std::min(position_, range_.size),
                          std::min(size, remaining)};
    std::unique_ptr<Buffer> data = reader_->ReadBlock(name_, block);
    position_ += data->GetDataSize();
    if (position_ > range_.size) {
      // The text and label identify this report in logs; they stay as they are.
      SafeAssertFailed("CurrentPosition <= StreamRange.Size",
                       "sqlite_ranked/src/stream_over_positional_reader", __LINE__);
    }
    return data;
  }

 private:
  const std::shared_ptr<PositionalReader> reader_;
  const std::u16string name_;
  const ByteRange range_;
  std::uint64_t position_ = 0;  // consumed, relative to the start of the range
};

}  // namespace

std::unique_ptr<InputStream> CreateStreamOverPositionalReader(
    std::shared_ptr<PositionalReader> reader, const std::u16string& name, const ByteRange& range) {
  return std::make_unique<StreamOverPositionalReader>(std::move(reader), name, range);
}

}  // namespace AppBackup
