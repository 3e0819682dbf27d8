// libFuzzer target: the trailer at the end of any bytes (the first byte says whether the key
// information is held outside) is refused with an error or describes a block inside them, and
// that block's data reads back whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/streams/crypt/testing/trailer_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> container(data + 1, data + size);
  if (crypt_testing::CheckAnyTrailer(container, (data[0] & 1) != 0) != nullptr) __builtin_trap();
  return 0;
}
