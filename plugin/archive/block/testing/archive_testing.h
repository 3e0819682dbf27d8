// Test support of the archive engine: random packing delays for the stream writer, the python
// block walker run over a written file, test bytes and error parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

namespace archive_testing {

// Makes every unit wait a random 0 to `max_milliseconds` before it is packed, so units finish
// packing out of queue order; `Stop` (and the destructor) removes the delays.
class RandomPackingDelays {
 public:
  explicit RandomPackingDelays(uint32_t max_milliseconds, uint32_t seed = 1);
  ~RandomPackingDelays();
  RandomPackingDelays(const RandomPackingDelays&) = delete;
  RandomPackingDelays& operator=(const RandomPackingDelays&) = delete;
};

struct BlockWalk {
  int exit_code;       // 0 when every block passed
  std::string output;  // the walker's report (stdout and stderr)
};

// Runs testing/blockwalk.py over `bytes` (written to a temporary file) with `arguments`.
BlockWalk RunBlockWalk(const std::string& bytes, const std::string& arguments);

// `size` pseudo-random bytes below 251, the same for the same `seed`.
std::string RandomBytes(size_t size, uint32_t seed);

// Lower-case hexadecimal of `bytes`.
std::string Hex(const std::string& bytes);
// The 16-byte MD5 digest of `bytes`.
std::string Md5Digest(const std::string& bytes);

// The number parameter `name` of the record `error` carries.
uint64_t NumberParameter(const Common::Error& error, const char* name);

}  // namespace archive_testing
