// The file classes a host's archive entry implements (`rio_file`) and the plug-in calls through.
// The class names and virtual slot orders are a contract with the host's file objects.
//
// Objects never throw. Each keeps the error of its last failure in its error slot and returns a
// neutral value (0, null, false); a caller may run several calls and look at the slot once.
// Control requests go through `IOCTL` with a record whose first member is a four-letter code;
// records are packed. Objects take no lock: one thread at a time.
//
// The members declared here and defined out of line (the destructor, `IOCTL`,
// `SetNotSupportedIfClear`, `o_file::Flush`, `raccess_file::Rewind`, `GetSize` and `Unlock`,
// `ri_file::LockShared`, `ro_file::LockExclusive`) are the plug-in's own, hidden in the module: a
// host defines them itself (plugin/README.md, "Writing a host").
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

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
