// A quick estimate of what LZ77 compression would save on a block, for deciding whether a block
// is worth compressing. Stateless and allocation-free; any thread.
#pragma once

#include <cstdint>

namespace resizer {

// Bytes a greedy LZ77 pass with 4-byte hashing would save on `size` bytes (a match of length L
// counts L - 3), stopping early once the count reaches `limit`. 0 for blocks of 4 bytes or fewer.
uint32_t EstimateCompressionGain(const uint8_t* source, uint32_t size, uint32_t limit);

}  // namespace resizer
