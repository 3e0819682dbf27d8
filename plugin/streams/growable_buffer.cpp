/*
 * Enlarges a C-allocated block and records how many bytes of it may be used.
 */
#include "plugin/streams/growable_buffer.h"

#include <malloc.h>

#include <cstdlib>

#include "plugin/streams/compressor.h"

namespace resizer {

namespace {

bool MallocCheckRequested() {
  // The environment is read on the first call only; later changes have no effect.
  static const bool requested = [] {
    const char* value = std::getenv("MALLOC_CHECK_");
    return value != nullptr && value[0] > '0';
  }();
  return requested;
}

}  // namespace

void GrowBuffer(GrowableBuffer& buffer, uint32_t size) {
  if (buffer.capacity >= size) return;
  void* grown = std::realloc(buffer.data, size);
  // realloc leaves the old block valid when it fails, so `buffer` must not be touched before this
  // check.
  if (grown == nullptr) Handler();
  buffer.data = static_cast<uint8_t*>(grown);
  if (MallocCheckRequested()) {
    buffer.capacity = size;
    return;
  }
  const size_t usable = malloc_usable_size(grown);
  buffer.capacity = usable > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(usable);
}

}  // namespace resizer
