// `AppBackup::Disposable`: the live flag of an object that is finalised once. The flag is 1 from
// construction; the one caller whose compare-and-swap turns it to 0 performs the final step, and
// later use is refused (for example through `CheckNotNull(GetLiveFlag(), site)`). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace AppBackup {

class Disposable {
 public:
  uint32_t GetLiveFlag() const noexcept { return live_.load(std::memory_order_acquire); }
  bool IsLive() const noexcept { return GetLiveFlag() != 0; }

 protected:
  Disposable() = default;
  ~Disposable() = default;

  // True for the one caller that turns the flag from 1 to 0.
  bool Dispose() noexcept {
    uint32_t expected = 1;
    return live_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint32_t> live_{1};
};

}  // namespace AppBackup
