/*
 * Builds a reader-writer lock from a mutex, a semaphore and a list with one record per shared
 * hold. The mutex protects the state and is not kept while a thread sleeps. A thread that cannot
 * proceed counts itself in wait_count, waits on the semaphore and then tests its condition again,
 * as a release wakes all counted waiters to compete afresh. InitRwMutex must come before any other
 * use and DestroyRwMutex after the last.
 */
#include "plugin/foundation/threads/rw_mutex.h"

#include <mutex>
#include <utility>

#include "plugin/foundation/errors/safe_assert.h"

namespace {

constexpr const char* kSource = "rwmutex";

Common::ThreadId CheckedThreadId(int line) {
  const Common::ThreadId id = Common::GetCurrentThreadId();
  // Zero cannot serve as an id, because writer_id uses it to mean that there is no writer.
  if (id == 0) SafeAssertFailed("id != 0", kSource, line);
  return id;
}

void FreeRecords(RwReaderRecord* record) {
  while (record != nullptr) delete std::exchange(record, record->next);
}

// Caller holds the mutex.
void WakeAll(RwMutex& lock) {
  if (lock.wait_count > 0) {
    lock.semaphore->Signal(static_cast<std::uint32_t>(lock.wait_count));
    // Woken threads count themselves again if they still have to block.
    lock.wait_count = 0;
  }
}

// Caller holds the mutex; drops it while blocked and holds it again on return.
void BlockOnce(RwMutex& lock, std::unique_lock<Mutex>& guard) {
  // Counted before the mutex is dropped, so a release that comes before Wait still posts a token
  // and the wake-up is not lost.
  ++lock.wait_count;
  guard.unlock();
  lock.semaphore->Wait();
  guard.lock();
}

// An empty list passes too, so a free lock can be taken through the same test.
bool OnlyReaderIs(const RwMutex& lock, Common::ThreadId id) {
  for (const RwReaderRecord* record = lock.readers; record != nullptr; record = record->next) {
    if (record->id != id) return false;
  }
  return true;
}

}  // namespace

void InitRwMutex(RwMutex& lock) {
  lock.recursion_count = 0;
  lock.reader_count = 0;
  lock.wait_count = 0;
  lock.writer_id = 0;
  lock.readers = nullptr;
  lock.spare = nullptr;
  lock.semaphore = std::make_unique<Semaphore>(0);
  lock.mutex = std::make_unique<Mutex>();
}

void DestroyRwMutex(RwMutex& lock) {
  {
    std::lock_guard guard(*lock.mutex);
    if (lock.writer_id != 0 || lock.recursion_count != 0 || lock.wait_count != 0) {
      SafeAssertFailed("WrOwnerId == 0 && RecursionCount == 0 && WaitCount == 0", kSource, 29);
    }
    FreeRecords(std::exchange(lock.readers, nullptr));
    FreeRecords(std::exchange(lock.spare, nullptr));
  }
  // The guard's scope has ended by now, since a mutex must not be destroyed while locked.
  lock.mutex.reset();
  lock.semaphore.reset();
}

void LockRwMutexShared(RwMutex& lock) {
  const Common::ThreadId id = CheckedThreadId(143);
  std::unique_lock guard(*lock.mutex);
  while (lock.writer_id != 0 && lock.writer_id != id) BlockOnce(lock, guard);
  RwReaderRecord* record = lock.spare;
  if (record != nullptr) {
    lock.spare = record->next;
  } else {
    // Allocation precedes the changes to the lock, so an exception leaves its state as it was.
    record = new RwReaderRecord;
  }
  record->id = id;
  record->next = lock.readers;
  lock.readers = record;
  ++lock.reader_count;
}

void LockRwMutexExclusive(RwMutex& lock) {
  const Common::ThreadId id = CheckedThreadId(163);
  std::unique_lock guard(*lock.mutex);
  for (;;) {
    if (lock.writer_id == id) {
      ++lock.recursion_count;
      return;
    }
    // A sole reader is upgraded in place: its records stay listed, and its shared holds outlast
    // the exclusive one.
    if (lock.writer_id == 0 && OnlyReaderIs(lock, id)) {
      lock.writer_id = id;
      lock.recursion_count = 1;
      return;
    }
    if (lock.writer_id == 0 && lock.reader_count == 0) {
      lock.writer_id = id;
      lock.recursion_count = 1;
      while (lock.readers != nullptr) {
        RwReaderRecord* record = lock.readers;
        lock.readers = record->next;
        record->next = lock.spare;
        lock.spare = record;
      }
      return;
    }
    BlockOnce(lock, guard);
  }
}

void UnlockRwMutexShared(RwMutex& lock) {
  const Common::ThreadId id = CheckedThreadId(183);
  std::lock_guard guard(*lock.mutex);
  // The owner check reads writer_id under the mutex: it changes on other threads.
  if (lock.writer_id != 0 && lock.writer_id != id) {
    SafeAssertFailed("WrOwnerId == 0 || WrOwnerId == id", kSource, 185);
  }
  // Removes one record only, so a thread with two shared holds remains a reader after the first
  // unlock.
  for (RwReaderRecord** link = &lock.readers; *link != nullptr; link = &(*link)->next) {
    if ((*link)->id == id) {
      RwReaderRecord* record = *link;
      *link = record->next;
      record->next = lock.spare;
      lock.spare = record;
      break;
    }
  }
  // Wakes waiters even if readers remain: when A and B read and A waits for exclusive access, B's
  // release leaves A as the only reader.
  WakeAll(lock);
  --lock.reader_count;
}

void UnlockRwMutexExclusive(RwMutex& lock) {
  const Common::ThreadId id = Common::GetCurrentThreadId();
  std::lock_guard guard(*lock.mutex);
  if (lock.writer_id != 0 && lock.writer_id != id) {
    SafeAssertFailed("WrOwnerId == 0 || WrOwnerId == Common::GetCurrentThreadId()", kSource, 220);
  }
  // After two nested exclusive locks the count goes from 2 to 1 to 0, and the second unlock frees
  // the lock.
  if (lock.recursion_count-- <= 1) {
    lock.writer_id = 0;
    WakeAll(lock);
  }
}
