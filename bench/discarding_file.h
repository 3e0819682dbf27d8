// A file that takes writes without keeping them, so the disk stays out of a measure; it keeps
// only its position and size.
#pragma once

#include <algorithm>
#include <cstdint>

#include "plugin/file/model/file_object.h"

class DiscardingRioFile : public rio_file {
 public:
  void Read(void*, uint32_t, uint32_t* done) override { *done = 0; }
  void Write(const void*, uint32_t size, uint32_t* done) override {
    position_ += size;
    size_ = std::max(size_, position_);
    *done = size;
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t distance) override { return position_ += distance; }
  uint64_t SeekEnd(int64_t distance) override { return position_ = size_ + distance; }
  uint64_t GetSize() override { return size_; }
  void Truncate(uint64_t size) override { size_ = size; }
  void IOCTL(void*) override {}

 private:
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};
