// A `SimpleInputStream` over bytes in memory, for readers tested apart from any unit.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/simple_input_stream.h"
#include "plugin/foundation/errors/error.h"

namespace archive_testing {

// Both `Read` and `Skip` cap their count at the bytes left, so `at_` never passes the size and the
// subtraction cannot wrap. A short count marks the end.
class MemoryInputStream : public ArchiveApi::SimpleInputStream {
 public:
  explicit MemoryInputStream(std::string bytes) : bytes_(std::move(bytes)) {}
  uint32_t Read(void* destination, uint32_t count) override {
    const size_t n = std::min<size_t>(count, bytes_.size() - at_);
    std::memcpy(destination, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<uint32_t>(n);
  }
  uint64_t Skip(uint64_t count) override {
    const size_t n = std::min<size_t>(count, bytes_.size() - at_);
    at_ += n;
    return n;
  }
  // The answer depends on the position alone: once the last byte is consumed the end-of-stream
  // error is reported, even if no read fell short, and an empty stream reports it from the start.
  Common::Error GetError() override {
    if (at_ < bytes_.size()) return {};
    return ArchiveApi::MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(0x6A1C4E3F5B7D9021));
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace archive_testing
