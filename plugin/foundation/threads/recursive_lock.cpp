#include "plugin/foundation/threads/recursive_lock.h"

#include <errno.h>
#include <sched.h>

#include <new>

namespace {

sem_t* const kTrimming = reinterpret_cast<sem_t*>(~std::uintptr_t{0});

sem_t* NewSemaphore() {
  for (;;) {
    auto* semaphore = new (std::nothrow) sem_t;
    if (semaphore != nullptr && sem_init(semaphore, 0, 0) == 0) return semaphore;
    delete semaphore;
    // Without a semaphore there is no way to wait; give the owner time and try again.
    sched_yield();
  }
}

void DeleteSemaphore(sem_t* semaphore) {
  sem_destroy(semaphore);
  delete semaphore;
}

// Step G: the published semaphore, made on first need. Only the owner trims, and the owner is
// the only releaser, so a releaser never sees kTrimming; waiting on it is harmless either way.
sem_t* GetSemaphore(RecursiveLock& lock) {
  for (;;) {
    sem_t* current = lock.semaphore.load();
    if (current == kTrimming) {
      sched_yield();
      continue;
    }
    if (current != nullptr) return current;
    sem_t* created = NewSemaphore();
    sem_t* expected = nullptr;
    if (lock.semaphore.compare_exchange_strong(expected, created)) return created;
    DeleteSemaphore(created);
  }
}

// Step T: drop the semaphore when nobody waits for it.
void Trim(RecursiveLock& lock) {
  sem_t* old = lock.semaphore.exchange(kTrimming);
  if (lock.recursion >= lock.count.load()) {
    lock.semaphore.store(nullptr);
    if (old != nullptr) DeleteSemaphore(old);
  } else {
    lock.semaphore.store(old);
  }
}

}  // namespace

void AcquireRecursiveLock(RecursiveLock& lock) {
  const Common::ThreadId self = Common::GetCurrentThreadId();
  const std::int32_t old_count = lock.count.fetch_add(1);
  if (old_count == 0) {
    lock.recursion = 1;
    lock.owner.exchange(self);
  } else if (lock.owner.load() == self) {
    ++lock.recursion;
  } else {
    sem_t* semaphore = GetSemaphore(lock);
    while (sem_wait(semaphore) != 0) {
    }
    lock.recursion = 1;
    lock.owner.exchange(self);
  }
  if (lock.trim_on_acquire) Trim(lock);
}

void ReleaseRecursiveLock(RecursiveLock& lock) {
  if (--lock.recursion != 0) {
    lock.count.fetch_sub(1);
    return;
  }
  lock.owner.exchange(0);
  if (lock.count.fetch_sub(1) - 1 > 0) sem_post(GetSemaphore(lock));
}

RecursiveLock::~RecursiveLock() {
  AcquireRecursiveLock(*this);
  trim_on_acquire = true;
  Trim(*this);
  ReleaseRecursiveLock(*this);
}
