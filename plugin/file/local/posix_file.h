// `posix_file`: the random-access file over a descriptor of the local system. A file opened
// without `shared` holds a record lock on the whole file while open (shared for reading,
// exclusive for writing); a shared file takes only the byte-range locks its user asks for.
// Control requests: "GSEC", "UIOC", "SAMI", "GUFL", "SUFL", "SFTM", "SDAT" (file_requests.h).
// Errors go to the slot; seeks run and may replace a pending error, everything else waits until
// the error is taken. A write that meets a full disk or the file-size limit stops short and leaves
// the slot empty: the short count is the sign. One thread at a time, except `Pread`: positional
// reads leave the position alone and may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"

class posix_base_file : public rio_file {};

class posix_file : public posix_base_file, public pread_file {
 public:
  posix_file(int descriptor, bool shared) : descriptor_(descriptor), shared_(shared) {}
  // Closes the descriptor; nothing is flushed.
  ~posix_file() override;
  posix_file(const posix_file&) = delete;
  posix_file& operator=(const posix_file&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  // pread(2): like `Read`, short only at the end, which is no error; a pending error does not stop
  // it.
  Common::Error Pread(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  // fsync.
  void Flush() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  void Truncate(uint64_t size) override;
  void IOCTL(void* request) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;

  int GetDescriptor() const { return descriptor_; }

 private:
  void ByteRangeLock(bool lock, bool exclusive, uint64_t offset, uint64_t length, bool wait);
  void GetSector(void* request);

  int descriptor_;
  bool shared_;
};

// `file` as its own positional reader when it is a local file, else null. Local files answer no
// "PRED": a decorator forwarding requests to the file it wraps would hand out a reader that
// bypasses its own reads (a window, a decryption, a cancel check).
pread_file* LocalPositionalReader(ri_file& file);

// Opens `path` (file-name encoding) with open(2) `flags` and `mode` for a created file. Without
// `shared` the whole file is locked without waiting before a requested truncation is applied, so
// a file someone else holds is refused (0x40014, cause 0x40017) and left intact. The outcome goes
// to `directory_error`: an error, or empty on success.
posix_file* OpenPosixFile(const std::string& path, int flags, bool shared, int mode,
                          Common::Error& directory_error);

// A record lock (or unlock) on a byte range; length 0 reaches any end. Empty on success, else
// 0x40017 with errno as cause.
Common::Error DoLockFileHandle(bool lock, int descriptor, bool exclusive, bool wait,
                               uint64_t offset, uint64_t length);

// Milliseconds since 1970 as a timeval, rounding toward the past so that times before 1970 keep
// a microsecond part in [0, 1000000).
struct timeval MillisecondsToTimeval(int64_t milliseconds);
