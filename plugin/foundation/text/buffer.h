#pragma once
// Byte buffers handed between layers. A Buffer is a block of bytes of known length; those it is
// handed to only read it. The creators return sole-owner pointers, deleted through the virtual
// destructor. Once filled, a buffer's bytes do not change, so any number of threads may read it.
//
//   auto buffer = CreateUninitializedBuffer(wanted);     // filled through GetData
//   auto holder = AppBackup::PointerVariant<AppBackup::Buffer>::Owned(std::move(buffer));
//   auto valid = CreateBufferRegion(holder, bytes_read);  // trims it to what arrived; no copy

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/foundation/system/pointer_variant.h"

namespace AppBackup {

class Buffer {
 public:
  // May be null when the buffer holds no bytes.
  virtual void* GetData() const = 0;
  virtual std::uint64_t GetDataSize() const = 0;
  virtual ~Buffer() = default;
};

class EmptyBuffer : public Buffer {
 public:
  void* GetData() const override { return nullptr; }
  std::uint64_t GetDataSize() const override { return 0; }
};

}  // namespace AppBackup

// Exactly size bytes, not initialised; GetData is never null, even for size 0. Raises 0x15d0034
// for a size of 2^32 or more.
std::unique_ptr<AppBackup::Buffer> CreateUninitializedBuffer(std::uint64_t size);
// A copy of the bytes; an empty blob allocates nothing and reports a null address.
std::unique_ptr<AppBackup::Buffer> CreateBufferOverBlob(const std::vector<std::uint8_t>& blob);
// The first size bytes of source, which the region takes over (source is left empty whatever the
// outcome): an owned source is deleted with the region, a shared one keeps a reference, a
// borrowed one must outlive the region. A size beyond the source raises the failed-expression
// error 0x15d001f, and the source is released as the region would release it.
std::unique_ptr<AppBackup::Buffer> CreateBufferRegion(
    AppBackup::PointerVariant<AppBackup::Buffer>& source, std::uint64_t size);
