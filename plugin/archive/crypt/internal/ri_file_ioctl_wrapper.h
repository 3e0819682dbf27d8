// `RiFileIOCTLWrapper`: the read side of a read-write encrypted archive file. It remembers where
// the archive data starts (the position of the file when it was built), sends a read-ahead hint
// ("PRLD") before every read, answers "GDSP" and lets only storage release ("SDAT", "SHLS")
// through, moved onto whole cipher blocks; every other request is refused with 0x4000e. While its
// slot holds an error nothing is forwarded (the forwarding base's rule). One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/wrappers/ri_file_delegate.h"

namespace ArchiveApi {

// A byte range to release, moved onto whole 16-byte cipher blocks at or behind `data_start`:
// partly covered blocks stay, and so does the last whole one, which chains the data after it.
// A `length` of 0 or less releases nothing.
struct CipherBlockRange {
  int64_t offset;
  int64_t length;
};
CipherBlockRange AlignToCipherBlocks(uint64_t offset, uint64_t length, uint64_t data_start);

class RiFileIOCTLWrapper final : public ri_file_delegate_base {
 public:
  // Over `file`, borrowed, or over `owned`, when given, which the wrapper takes. The file's error
  // moves into the wrapper at once.
  RiFileIOCTLWrapper(ri_file* file, std::unique_ptr<ri_file> owned);
  // The same with a data start known beforehand; the file's position is left alone.
  RiFileIOCTLWrapper(ri_file* file, std::unique_ptr<ri_file> owned, uint64_t data_start);

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  void IOCTL(void* request) override;
  // Range locks are the file layer's default here (not supported), as for every archive reader.
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;

 private:
  void ReleaseRange(void* request);
  void ReleaseRanges(void* request);

  std::unique_ptr<ri_file> owned_;
  uint64_t data_start_;
};

}  // namespace ArchiveApi
