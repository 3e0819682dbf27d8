#include "plugin/foundation/text/buffer.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"

namespace {

constexpr std::uint64_t kSiteConstant = 0x52BF2756E37DBEAE;

class UninitializedBuffer : public AppBackup::Buffer {
 public:
  explicit UninitializedBuffer(std::uint32_t size) : data_(new std::uint8_t[size]), size_(size) {}
  void* GetData() const override { return data_.get(); }
  std::uint64_t GetDataSize() const override { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint64_t size_;
};

class BufferOverBlob : public AppBackup::Buffer {
 public:
  explicit BufferOverBlob(const std::vector<std::uint8_t>& blob) : blob_(blob) {}
  void* GetData() const override {
    return blob_.empty() ? nullptr : const_cast<std::uint8_t*>(blob_.data());
  }
  std::uint64_t GetDataSize() const override { return blob_.size(); }

 private:
  std::vector<std::uint8_t> blob_;
};

class BufferRegion : public AppBackup::Buffer {
 public:
  BufferRegion(AppBackup::PointerVariant<AppBackup::Buffer>& source, std::uint64_t size)
      : source_(std::move(source)), size_(size) {}
  void* GetData() const override {
    if (size_ == 0) return nullptr;
    return static_cast<std::uint8_t*>(source_->GetData()) + start_position_;
  }
  std::uint64_t GetDataSize() const override { return size_; }

  // Raises the failed-expression error at `site` unless the region views a buffer and lies inside
  // it. The test is computed as the reported expression text reads, so the two cannot disagree;
  // the subtraction is unsigned but cannot wrap, as the start is 0 here.
  void CheckInsideSource(const Common::LineTag& site) const {
    if (source_.Get() == nullptr) ThrowExpressionError(site, "Source");
    if (size_ > source_->GetDataSize() - start_position_) {
      ThrowExpressionError(site, "Size <= (Source->GetDataSize() - StartPosition)");
    }
  }

 private:
  AppBackup::PointerVariant<AppBackup::Buffer> source_;
  std::uint64_t start_position_ = 0;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<AppBackup::Buffer> CreateUninitializedBuffer(std::uint64_t size) {
  const std::uint32_t checked =
      CheckedNumericCast(TARVO_ERROR_SITE_AT(kSiteConstant, "UninitializedBuffer", 21), size);
  return std::make_unique<UninitializedBuffer>(checked);
}

std::unique_ptr<AppBackup::Buffer> CreateBufferOverBlob(const std::vector<std::uint8_t>& blob) {
  return std::make_unique<BufferOverBlob>(blob);
}

std::unique_ptr<AppBackup::Buffer> CreateBufferRegion(
    AppBackup::PointerVariant<AppBackup::Buffer>& source, std::uint64_t size) {
  std::unique_ptr<BufferRegion> region;
  try {
    region = std::make_unique<BufferRegion>(source, size);
  } catch (...) {
    source.Reset();  // the region took the source over, even when it could not be made
    throw;
  }
  region->CheckInsideSource(TARVO_ERROR_SITE_AT(kSiteConstant, "BufferRegion", 88));
  return region;
}
