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
      : Source(std::move(source)), Size(size) {}
  void* GetData() const override {
    if (Size == 0) return nullptr;
    return static_cast<std::uint8_t*>(Source->GetData()) + StartPosition;
  }
  std::uint64_t GetDataSize() const override { return Size; }

  AppBackup::PointerVariant<AppBackup::Buffer> Source;
  std::uint64_t StartPosition = 0;
  std::uint64_t Size;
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
  const Common::LineTag site = TARVO_ERROR_SITE_AT(kSiteConstant, "BufferRegion", 88);
  // A region needs a buffer to view.
  if (region->Source.Get() == nullptr) ThrowExpressionError(site, "Source");
  // Unsigned arithmetic as specified; StartPosition is 0 here, so nothing wraps.
  if (region->Size > region->Source->GetDataSize() - region->StartPosition) {
    ThrowExpressionError(site, "Size <= (Source->GetDataSize() - StartPosition)");
  }
  return region;
}
