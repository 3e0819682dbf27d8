#pragma once
// One-byte spin lock for critical sections of a few instructions. Neither fair nor recursive: a
// thread that locks it twice waits for ever. Waiters spin briefly, then pause the processor, then
// give it up (yield, then short sleeps). Also usable with std::lock_guard.

#include <atomic>
#include <cstdint>

namespace AppBackup {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() {
    if (state_.exchange(1, std::memory_order_acquire) != 0) LockContended();
  }
  void Unlock() { state_.store(0, std::memory_order_release); }

  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  void LockContended();

  std::atomic<std::uint8_t> state_{0};  // 0 free, 1 held
};

}  // namespace AppBackup
