/*
 * Collects the pieces a source delivers until the wanted size is reached, leaving errors in the
 * source's own slot.
 */
#include "plugin/file/zip/internal/exact_read.h"

#include "plugin/file/model/file_errors.h"

uint32_t ReadUpTo(i_file& source, void* buffer, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < size && !source.HasError()) {
    uint32_t done = 0;
    source.Read(bytes + total, size - total, &done);
    // Without this, a source that ends without setting an error would keep the loop running
    // forever.
    if (done == 0) break;
    total += done;
  }
  return total;
}

bool ReadExactly(i_file& source, void* buffer, uint32_t size) {
  const uint32_t total = ReadUpTo(source, buffer, size);
  // An error the source has already set is kept.
  if (total < size && !source.HasError()) SetFileObjectError(source, MakeShortReadError());
  return total == size && !source.HasError();
}
