/*
 * Supplies heap buffers and copies raw bytes into them, so that the result no longer depends on
 * the caller's memory.
 */
#include "plugin/streams/memory_allocator.h"

#include <cstring>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x58C6E0A9F31B7D42;

class DirectMemoryAllocator final : public MemoryAllocator {
 public:
  std::unique_ptr<Buffer> Allocate(std::uint64_t size) override {
    return CreateUninitializedBuffer(size);
  }
};

}  // namespace

std::shared_ptr<MemoryAllocator> CreateDirectMemoryAllocator() {
  return std::make_shared<DirectMemoryAllocator>();
}

std::unique_ptr<Buffer> ToBuffer(const void* data, std::uint64_t size, MemoryAllocator& allocator) {
  // Refuses both mismatches: null with 2 bytes, and a non-null pointer with 0 bytes.
  if ((data == nullptr) != (size == 0)) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "!data == !dataSize");
  }
  std::unique_ptr<Buffer> buffer = allocator.Allocate(size);
  const std::uint32_t length = CheckedNumericCast(TARVO_ERROR_SITE(kSiteConstant), size);
  // For an empty copy `data` is null, and memcpy requires valid pointers even for a count of 0.
  if (length != 0) std::memcpy(buffer->GetData(), data, length);
  return buffer;
}

}  // namespace AppBackup
