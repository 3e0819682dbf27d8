// `AppBackup::HandleGenerator`: the source of the 64-bit handles a session gives out for what its
// clients open (items, blobs, views). Handles follow the start value one by one and are never
// reused; 0 is not given out until the counter wraps, which is not treated specially.
//
// `Generate` is lock-free and safe from any number of threads: each call returns a distinct value.
#pragma once

#include <cstdint>
#include <memory>

namespace AppBackup {

class HandleGenerator {
 public:
  virtual std::uint64_t Generate() = 0;
  virtual ~HandleGenerator() = default;
};

// The first handle is `start` + 1.
std::unique_ptr<HandleGenerator> CreateHandleGenerator(std::uint64_t start);

}  // namespace AppBackup
