// `Common::MemoryFile`: a growable random-access file held in memory, used as a scratch buffer and
// as a temporary file. Its content is one contiguous byte string of at most 1 GiB; a write that
// would pass the limit stops there (a short count, no error). The caller owns what
// `CreateMemoryFile` returns. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/file/model/file_object.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  ~MemoryFile() override = default;
  // The first content byte, null while the content is empty; valid until the next `Write` or
  // `Truncate`.
  virtual const uint8_t* GetData() = 0;
};

}  // namespace Common

inline constexpr uint64_t kMemoryFileMaxBytes = 0x40000000;

std::unique_ptr<Common::MemoryFile> CreateMemoryFile();

// Lowers the size limit of memory files created from now on (tests reach it without a gibibyte);
// returns the previous limit.
uint64_t TEST_SetMemoryFileLimit(uint64_t limit);
