#include "plugin/foundation/threads/spin_lock.h"

#include <sched.h>
#include <time.h>

namespace AppBackup {

namespace {

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// Lock's attempt failed; k counts the failed attempts before the current one.
void SpinLock::LockContended() {
  for (std::uint64_t k = 0;; ++k) {
    if (k >= 32) {
      if (k % 2 == 1) {
        sched_yield();
      } else {
        const timespec pause{0, 1000};
        nanosleep(&pause, nullptr);
      }
    } else if (k >= 16) {
      sched_yield();
    } else if (k >= 4) {
      CpuPause();
    }
    if (state_.exchange(1, std::memory_order_acquire) == 0) return;
  }
}

}  // namespace AppBackup
