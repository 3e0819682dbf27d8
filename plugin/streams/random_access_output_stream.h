// `AppBackup::RandomAccessOutputStream`: an output stream with a position, writes at a position
// and a settable length.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/streams/output_stream.h"
#include "plugin/streams/random_access_stream.h"

namespace AppBackup {

class RandomAccessOutputStream : public virtual OutputStream, public virtual RandomAccessStream {
 public:
  void Write(std::unique_ptr<Buffer> data) override = 0;
  void Close() override = 0;
  ~RandomAccessOutputStream() override = default;
  // Writes all of `data` at `position`; the current position stays where it is.
  virtual void PWrite(std::uint64_t position, std::unique_ptr<Buffer> data) = 0;
  virtual void Truncate(std::uint64_t size) = 0;
};

}  // namespace AppBackup
