// `AppBackup::RandomAccessInputStream`: an input stream with a position and reads at a position.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/streams/input_stream.h"
#include "plugin/streams/random_access_stream.h"

namespace AppBackup {

class RandomAccessInputStream : public virtual InputStream, public virtual RandomAccessStream {
 public:
  std::unique_ptr<Buffer> Read(std::uint64_t size) override = 0;
  ~RandomAccessInputStream() override = default;
  // Like Read, at `position`; the current position stays where it is.
  virtual std::unique_ptr<Buffer> PRead(std::uint64_t position, std::uint64_t size) = 0;
};

}  // namespace AppBackup
