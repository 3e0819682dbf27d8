// The file object family: every file of the plug-in (local, zip, memory, cached, encrypted, …)
// implements one of these abstract classes, and callers hold only the abstract class.
//
// Objects never throw. Each keeps the error of its last failure in its error slot and returns a
// neutral value (0, null, false); a caller may run several calls and look at the slot once.
// Control requests go through `IOCTL` with a record whose first member is a four-letter code
// (`MakeRequestCode`); records are packed. Objects take no lock: one thread at a time.
// The class names and virtual slot orders are a contract with the host's file objects.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_error_codes.h"

// "GSEC" is 0x43455347: the letters in reading order at rising addresses.
constexpr uint32_t MakeRequestCode(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(letters[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

class file_object;
Common::Error TakeFileObjectError(file_object& object);
void SetFileObjectError(file_object& object, const Common::Error& error);

class file_object {
 public:
  virtual ~file_object();
  // Default: 0x4000e into an empty slot; a pending error stays.
  virtual void IOCTL(void* request);

  bool HasError() const { return error_.HasError(); }
  const Common::Error& GetError() const { return error_; }

 protected:
  // The not-supported error at `site` of this class's defaults, only into an empty slot.
  void SetNotSupportedIfClear(const Common::LineTag& site);

  Common::Error error_;

  friend Common::Error TakeFileObjectError(file_object& object);
  friend void SetFileObjectError(file_object& object, const Common::Error& error);
};

// Sequential input. A short count without an error is the end of the data.
class i_file : public virtual file_object {
 public:
  virtual void Read(void* buffer, uint32_t size, uint32_t* done) = 0;
  ~i_file() override = default;
};

class o_file : public virtual file_object {
 public:
  virtual void Write(const void* buffer, uint32_t size, uint32_t* done) = 0;
  virtual void Flush();
  ~o_file() override = default;
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual uint64_t GetSize() = 0;
  ~sized_file() override = default;
};

class raccess_file : public virtual sized_file {
 public:
  void Rewind() override;
  // The end position, leaving the position where it was.
  uint64_t GetSize() override;
  ~raccess_file() override = default;
  virtual uint64_t Seek(uint64_t position) = 0;
  // `SeekRel(0)` reads the position.
  virtual uint64_t SeekRel(int64_t distance) = 0;
  virtual uint64_t SeekEnd(int64_t distance) = 0;
  virtual void Unlock(uint64_t offset, uint64_t length);
};

class si_file : public i_file, public virtual sized_file {
 public:
  void Read(void* buffer, uint32_t size, uint32_t* done) override = 0;
  ~si_file() override = default;
};

class ri_file : public si_file, public virtual raccess_file {
 public:
  void Read(void* buffer, uint32_t size, uint32_t* done) override = 0;
  ~ri_file() override = default;
  // `wait` blocks until the range is free.
  virtual void LockShared(uint64_t offset, uint64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  void Write(const void* buffer, uint32_t size, uint32_t* done) override = 0;
  ~ro_file() override = default;
  virtual void Truncate(uint64_t size) = 0;
  virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {
 public:
  ~rio_file() override = default;
};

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
