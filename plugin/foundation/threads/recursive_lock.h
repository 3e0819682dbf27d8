#pragma once
// Recursive lock whose all-zero state is the unlocked lock, for static objects that may be used
// before (or without) construction. Uncontended use costs one atomic add per acquire and per
// release; a semaphore is made only when two threads meet and is trimmed when the lock is
// destroyed. Not copyable; any thread may acquire, only the owner releases.

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "plugin/foundation/threads/thread_id.h"

struct RecursiveLock {
  // Recursion depth of the owner plus the number of threads waiting.
  std::atomic<std::int32_t> count{0};
  // Depth held by the owner; touched by the owner only.
  std::int32_t recursion = 0;
  // 0 when free.
  std::atomic<Common::ThreadId> owner{0};
  // Created on first contention; kTrimming while the owner trims it.
  std::atomic<sem_t*> semaphore{nullptr};
  // Set when the lock is being destroyed.
  bool trim_on_acquire = false;

  RecursiveLock() = default;
  // Trims the semaphore unless a thread still waits; runs at exit for static locks.
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
};

void AcquireRecursiveLock(RecursiveLock& lock);
void ReleaseRecursiveLock(RecursiveLock& lock);
