// The leave gate of a labor contractor: lets a stopping thread wait, with the contractor's lock
// released, until the last worker has left. Both operations are called with that lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup::Concurrency::Detail {

class WaitUtility {
 public:
  WaitUtility();
  ~WaitUtility();
  WaitUtility(const WaitUtility&) = delete;
  WaitUtility& operator=(const WaitUtility&) = delete;

  // Releases `lock` (held once by the caller) and blocks until ReleaseAll.
  void Wait(Mutex& lock);
  // Returns only when every waiter has left its wait.
  void ReleaseAll();

 private:
  Event event_;  // manual reset, set while nobody waits
  std::atomic<int64_t> WaitersCount{0};
};

}  // namespace AppBackup::Concurrency::Detail
