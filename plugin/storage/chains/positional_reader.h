// How the storages' readers fetch byte ranges of an entry by key, whatever holds the entries: a
// bunch's per-rank blob files, or the one blob stream of an older storage. Implementations state
// their own locking and errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace AppBackup {

class Buffer;

struct ByteRange {
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class PositionalReader {
 public:
  // The bytes of the range, fewer when the file ends inside it.
  virtual std::unique_ptr<Buffer> ReadBlock(const std::u16string& key, const ByteRange& range) = 0;
  virtual std::uint64_t GetSize(const std::u16string& key) = 0;
  virtual ~PositionalReader() = default;
};

}  // namespace AppBackup
