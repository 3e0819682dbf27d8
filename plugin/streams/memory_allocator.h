// `AppBackup::MemoryAllocator`: makes the buffers a file adaptor hands to a stream; `ToBuffer`
// copies bytes into one.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/text/buffer.h"

namespace AppBackup {

class MemoryAllocator {
 public:
  // A buffer of exactly `size` bytes.
  virtual std::unique_ptr<Buffer> Allocate(std::uint64_t size) = 0;
  virtual ~MemoryAllocator() = default;
};

// Plain heap buffers (sizes of 4 GiB or more raise 0x15d0034). Stateless: share one freely.
std::shared_ptr<MemoryAllocator> CreateDirectMemoryAllocator();

// A buffer holding a copy of the bytes; `data` is null exactly when `size` is 0 (else the
// failed-expression error "!data == !dataSize").
std::unique_ptr<Buffer> ToBuffer(const void* data, std::uint64_t size, MemoryAllocator& allocator);

}  // namespace AppBackup
