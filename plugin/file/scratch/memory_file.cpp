/*
 * Keeps a file's whole content in a byte vector, with one position shared by reads, writes and
 * seeks. A failed Write or Truncate stores its error in error_, and the later calls that touch the
 * content check HasError first. Growth is bounded by a limit fixed when the file is created.
 */
#include "plugin/file/scratch/memory_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"

namespace {

constexpr uint64_t kSiteConstant = 0x4B17C3E9A2D05F60;

std::atomic<uint64_t> g_size_limit = kMemoryFileMaxBytes;

class MemoryFileImpl final : public Common::MemoryFile {
 public:
  // Read once, so TEST_SetMemoryFileLimit affects only files created after it.
  MemoryFileImpl() : limit_(g_size_limit.load(std::memory_order_relaxed)) {}
  MemoryFileImpl(const MemoryFileImpl&) = delete;
  MemoryFileImpl& operator=(const MemoryFileImpl&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  // The pointer leads into the vector, so a Write or Truncate that changes the size can invalidate
  // it.
  const uint8_t* GetData() override { return content_.empty() ? nullptr : content_.data(); }
  // Seeking past the end is allowed: a Read there returns nothing, and a Write fills the gap with
  // zeros.
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t distance) override {
    // A negative distance works through unsigned wrap-around: from 10, a distance of -4 gives 6.
    return position_ += static_cast<uint64_t>(distance);
  }
  uint64_t SeekEnd(int64_t distance) override {
    return position_ = content_.size() + static_cast<uint64_t>(distance);
  }
  uint64_t GetSize() override { return content_.size(); }
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  void Truncate(uint64_t size) override;
  void IOCTL(void* request) override;

 private:
  const uint64_t limit_;
  std::vector<uint8_t> content_;
  uint64_t position_ = 0;
};

void MemoryFileImpl::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // The position check also keeps the subtraction below from wrapping. With 10 bytes and position
  // 8, a request for 4 copies 2.
  if (HasError() || size == 0 || position_ >= content_.size()) return;
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(size, content_.size() - position_));
  std::memcpy(buffer, content_.data() + position_, count);
  position_ += count;
  *done = count;
}

void MemoryFileImpl::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // Reaching the limit sets no error; the caller learns of it from done. With a limit of 100 and
  // position 90, a write of 20 stores 10.
  if (HasError() || size == 0 || position_ >= limit_) return;
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, limit_ - position_));
  try {
    // Overwriting inside the content never shrinks it. If memory runs out, content and position
    // stay as they were.
    if (content_.size() < position_ + count) content_.resize(position_ + count);
  } catch (const std::bad_alloc&) {
    error_ = MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Write", 99), kFileNoMemory);
    return;
  }
  std::memcpy(content_.data() + position_, buffer, count);
  position_ += count;
  *done = count;
}

void MemoryFileImpl::Truncate(uint64_t size) {
  if (HasError() || size == content_.size()) return;
  // Unlike Write, which shortens the request, a size over the limit is an error here.
  if (size > limit_) {
    error_ = MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Truncate", 110), kFileWriteError);
    return;
  }
  try {
    // Growth adds zero bytes. The position is not moved, so after shrinking it may lie past the
    // end.
    content_.resize(size);
  } catch (const std::bad_alloc&) {
    error_ = MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Truncate", 122), kFileNoMemory);
  }
}

// The memory view ("MVEW") of the content; every other request is not supported.
void MemoryFileImpl::IOCTL(void* request) {
  if (HasError() || GetRequestCode(request) != kRequestMemoryView)
    return file_object::IOCTL(request);
  auto* view = static_cast<MemoryViewRequest*>(request);
  // The record is packed: the field is copied, never bound to a reference.
  const uint64_t position = std::min<uint64_t>(uint64_t{view->position}, content_.size());
  // A position past the end was clamped to the size, so the view is then empty.
  view->data = content_.data() + position;
  view->size = content_.size() - position;
}

}  // namespace

std::unique_ptr<Common::MemoryFile> CreateMemoryFile() {
  return std::make_unique<MemoryFileImpl>();
}

// Returns the former limit, which lets a test restore it.
uint64_t TEST_SetMemoryFileLimit(uint64_t limit) { return g_size_limit.exchange(limit); }
