// The byte-stream interface every reader of an archive stream sees, and the stream position.
// Streams are used by one thread at a time; a short read explains itself through `GetError`.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/archive/block/archive_errors.h"

namespace ArchiveApi {

// Offsets in a unit count from the byte after its unpacked-size word; all ones in both fields is
// no position.
inline constexpr StreamPosition kInvalidPosition{~uint64_t{0}, ~uint32_t{0}};
inline bool operator==(const StreamPosition& a, const StreamPosition& b) {
  return a.unit_offset == b.unit_offset && a.offset_in_unit == b.offset_in_unit;
}
inline bool IsValidPosition(const StreamPosition& position) {
  return position.unit_offset != kInvalidPosition.unit_offset ||
         position.offset_in_unit != kInvalidPosition.offset_in_unit;
}

class SimpleInputStream {
 public:
  virtual ~SimpleInputStream() = default;
  // Fewer bytes than asked only at the end or on damage.
  virtual uint32_t Read(void* destination, uint32_t count) = 0;
  virtual uint64_t Skip(uint64_t count) = 0;
  // Why the last read came up short; empty while nothing is wrong.
  virtual Common::Error GetError() = 0;
};

}  // namespace ArchiveApi
