// A growable byte array owned until it is handed out. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class DynamicBuffer {
 public:
  DynamicBuffer() = default;
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;

  // Appends `length` bytes (zeros when `bytes` is null), growing by at least half the capacity.
  // Throws std::bad_alloc when it cannot grow.
  void Append(const void* bytes, size_t length);
  // Overwrites bytes already used; the range must lie within `Size()`.
  void WriteAt(size_t offset, const void* bytes, size_t length);
  size_t Size() const { return used_; }
  unsigned char* Data() { return data_.get(); }
  const unsigned char* Data() const { return data_.get(); }
  // Hands the array to the caller (freed with delete[]); the buffer becomes empty.
  std::unique_ptr<unsigned char[]> Release();

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};
