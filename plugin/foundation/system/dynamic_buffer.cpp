/*
 * Collects bytes in one array that grows as they are appended, until `Release` gives it away.
 */
#include "plugin/foundation/system/dynamic_buffer.h"

#include <algorithm>
#include <cstring>

void DynamicBuffer::Append(const void* bytes, size_t length) {
  if (used_ + length > capacity_) {
    // With 90 of 100 bytes used, 20 more need 110, but the array grows to 150, so small appends
    // seldom reallocate.
    const size_t capacity = std::max(used_ + length, capacity_ + capacity_ / 2);
    // Allocated before any member changes, so a failed allocation leaves the buffer as it was.
    auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    if (used_ != 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  if (length == 0) return;
  if (bytes == nullptr) {
    std::memset(data_.get() + used_, 0, length);
  } else {
    std::memcpy(data_.get() + used_, bytes, length);
  }
  used_ += length;
}

void DynamicBuffer::WriteAt(size_t offset, const void* bytes, size_t length) {
  std::memcpy(data_.get() + offset, bytes, length);
}

std::unique_ptr<unsigned char[]> DynamicBuffer::Release() {
  // With the capacity at 0, the next append allocates afresh instead of writing through the null
  // pointer.
  used_ = 0;
  capacity_ = 0;
  return std::move(data_);
}
