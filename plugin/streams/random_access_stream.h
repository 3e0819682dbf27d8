// `AppBackup::RandomAccessStream`: the position of a stream as an absolute byte offset.
#pragma once

#include <cstdint>

namespace AppBackup {

class RandomAccessStream {
 public:
  virtual std::uint64_t GetPosition() = 0;
  virtual void SetPosition(std::uint64_t position) = 0;
  virtual ~RandomAccessStream() = default;
};

}  // namespace AppBackup
