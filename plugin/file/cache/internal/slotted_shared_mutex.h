// `SlottedSharedMutex`: a reader-writer lock for data that many threads read at once and few
// change. A reader counts itself in a slot of its own (threads take the slots in turn), so readers
// on different cores write no line that another one writes; a writer raises a flag and waits until
// every slot is empty. A shared lock then costs one uncontended atomic add; an exclusive one costs
// a look at every slot. Waiters spin a little first; then a reader waiting for a writer and a
// writer waiting for another block, and a writer waiting for readers yields its core in turns.
//
// Not recursive: a thread that holds the lock shared must not take it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace AppBackup {

class SlottedSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr size_t kSlots = 16;
  // A line of its own each: one reader's count moves no other's.
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  static size_t ThreadSlot();

  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;  // held by the writer throughout; a reader that waits long blocks on it
};

}  // namespace AppBackup
