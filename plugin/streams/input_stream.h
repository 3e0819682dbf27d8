// `AppBackup::InputStream`: a byte stream read front to back. Failures are thrown
// `Common::Error`s. One thread at a time unless a decorator says otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/text/buffer.h"

namespace AppBackup {

class InputStream {
 public:
  // At most `size` bytes from the current position, which advances by what is returned; fewer
  // bytes than asked are no end, an empty buffer is.
  virtual std::unique_ptr<Buffer> Read(std::uint64_t size) = 0;
  virtual ~InputStream() = default;
};

}  // namespace AppBackup
