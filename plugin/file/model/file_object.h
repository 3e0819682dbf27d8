// The file object family: every file of the plug-in (local, zip, memory, cached, encrypted, …)
// implements one of the abstract classes of file_interface.h, and callers hold only the abstract
// class. Here: the plug-in's side of them.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_interface.h"

// "GSEC" is 0x43455347: the letters in reading order at rising addresses.
constexpr uint32_t MakeRequestCode(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(letters[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

Common::Error TakeFileObjectError(file_object& object);
void SetFileObjectError(file_object& object, const Common::Error& error);

// Reads at an offset without moving a position; the error is returned, not kept.
class pread_file {
 public:
  virtual ~pread_file() = default;
  virtual Common::Error Pread(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) = 0;
};

// A read-only random-access file over memory; never records an error.
template <typename Char>
class buf_ifile : public ri_file {
 public:
  // Reads `size` bytes at `data`; with `owned` the buffer is freed (delete[]) with the object.
  buf_ifile(const Char* data, uint32_t size, bool owned = false)
      : data_(data), size_(size), owned_(owned ? data : nullptr) {}
  ~buf_ifile() override { delete[] owned_; }
  buf_ifile(const buf_ifile&) = delete;
  buf_ifile& operator=(const buf_ifile&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t distance) override {
    return position_ += static_cast<uint64_t>(distance);
  }
  uint64_t SeekEnd(int64_t distance) override {
    return position_ = size_ + static_cast<uint64_t>(distance);
  }
  // Answers the memory view ("MVEW"); other requests are not supported.
  void IOCTL(void* request) override;

 private:
  const Char* data_;
  uint32_t size_;
  uint64_t position_ = 0;
  const Char* owned_;
};

extern template class buf_ifile<char>;
extern template class buf_ifile<unsigned char>;
