// A caller-owned output region that the block compressors grow before compressing into it. The
// bytes come from the C allocator (free them with `free`); growing keeps no old content promise.
// One thread at a time per buffer.
#pragma once

#include <cstdint>

namespace resizer {

struct GrowableBuffer {
  uint8_t* data = nullptr;  // malloc/realloc block, or null
  uint32_t capacity = 0;    // usable bytes at `data`
};

// Makes room for at least `size` bytes. The capacity becomes what the allocator can really give
// for the block, unless "MALLOC_CHECK_" asks for checking (its first character above '0'): the
// checker guards the requested end, so the capacity is then exactly `size`. Throws
// `NotEnoughMemory` when the allocation fails; the buffer is unchanged then.
void GrowBuffer(GrowableBuffer& buffer, uint32_t size);

}  // namespace resizer
