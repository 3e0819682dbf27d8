#include "plugin/file/cache/internal/slotted_shared_mutex.h"

#include <thread>

namespace AppBackup {
namespace {

// Tries before a waiter blocks or yields, a processor pause between two: holders keep the lock for
// well under a microsecond, where a wake costs several.
constexpr int kSlottedSpinTries = 64;

void PauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

size_t SlottedSharedMutex::ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void SlottedSharedMutex::lock() {
  bool locked = false;
  for (int tries = 0; tries < kSlottedSpinTries && !(locked = writers_.try_lock()); ++tries) {
    PauseProcessor();
  }
  if (!locked) writers_.lock();
  // The flag and the looks at the slots sequentially consistent, as a reader's count and its look
  // at the flag: either the reader sees the flag or this writer sees its count.
  writing_.store(true, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    for (int tries = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++tries) {
      // A reader on a core taken from it: give the core a turn.
      if (tries < kSlottedSpinTries) {
        PauseProcessor();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

void SlottedSharedMutex::unlock() {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

void SlottedSharedMutex::lock_shared() {
  std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
  for (;;) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return;
    // A writer holds or waits for the lock: step back so that it gets it, and wait for it to end.
    readers.fetch_sub(1, std::memory_order_release);
    for (int tries = 0; tries < kSlottedSpinTries; ++tries) {
      if (!writing_.load(std::memory_order_relaxed)) break;
      PauseProcessor();
    }
    if (writing_.load(std::memory_order_relaxed)) std::lock_guard wait(writers_);
  }
}

void SlottedSharedMutex::unlock_shared() {
  slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release);
}

}  // namespace AppBackup
