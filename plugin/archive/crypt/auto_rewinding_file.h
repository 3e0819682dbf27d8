// `RioFileWrapper` forwards every data operation to a `rio_file` it borrows and takes the wrapped
// file's error over; `AutoRewindingRioFileWrapper` lets one archive file be read and appended to
// at once: reads continue where the last read stopped, writes always land at the end.
//
//   AutoRewindingRioFileWrapper both(stream.GetReadWriteFile());  // the stream keeps the file
//
// Neither raises errors: the caller looks at the slot after a call, as everywhere in the file
// layer. The wrapper never looks at its own slot before forwarding; the first error stays until
// taken, a later one is left in the wrapped file (control requests always replace it).
// `AutoRewindingRioFileWrapper` serialises Read, Write, the seeks and IOCTL under one lock;
// GetSize, Flush and Truncate run outside it.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/threads/mutex.h"

namespace ArchiveApi {

class RioFileWrapper : public rio_file {
 public:
  RioFileWrapper(const RioFileWrapper&) = delete;
  RioFileWrapper& operator=(const RioFileWrapper&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  uint64_t GetSize() override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  void Flush() override;
  void Truncate(uint64_t size) override;
  void IOCTL(void* request) override;

 protected:
  // `file` is borrowed and must outlive the wrapper; a null one is reported as an assertion and
  // every call then fails with 0x1703E8.
  explicit RioFileWrapper(rio_file* file);
  ~RioFileWrapper() override = default;

  // True when the wrapped file reported no error for the call just forwarded; hands its error over.
  bool HandOver();

  rio_file* file_;
};

class AutoRewindingRioFileWrapper final : public RioFileWrapper {
 public:
  explicit AutoRewindingRioFileWrapper(rio_file* file) : RioFileWrapper(file) {}

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t distance) override;
  uint64_t SeekEnd(int64_t distance) override;
  // Moves to the end first when reading; when that move fails nothing is written (count 0).
  void Write(const void* buffer, uint32_t size, uint32_t* done) override;
  // "WPAD" moves to the end first, as a write does; other requests are forwarded as they are.
  void IOCTL(void* request) override;

 private:
  // Remembers the read position and moves the wrapped file to its end; false when a step failed,
  // and then the caller forwards nothing: bytes written at the read position would overwrite
  // data already in the archive. After a failure the next call tries the move again.
  bool SwitchToWriting();

  uint64_t saved_read_position_ = 0;  // valid while `reading_` is false
  bool reading_ = true;               // the wrapped file's position is the read position
  bool at_end_ = false;               // while not reading: the switch to writing succeeded
  Mutex lock_;
};

}  // namespace ArchiveApi
