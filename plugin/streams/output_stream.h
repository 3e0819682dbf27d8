// `AppBackup::OutputStream`: a byte stream written front to back and completed once. Failures are
// thrown `Common::Error`s. One thread at a time unless a decorator says otherwise.
#pragma once

#include <memory>

#include "plugin/foundation/text/buffer.h"

namespace AppBackup {

class OutputStream {
 public:
  // Writes all of `data` at the current position, or throws; the stream owns the buffer from
  // the call on.
  virtual void Write(std::unique_ptr<Buffer> data) = 0;
  // Completes the stream, once, after the last Write.
  virtual void Close() = 0;
  virtual ~OutputStream() = default;
};

}  // namespace AppBackup
