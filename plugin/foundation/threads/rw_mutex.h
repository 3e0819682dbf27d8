#pragma once
// Reader-writer mutex. Any number of read holds, or one writer; the writer may nest write holds
// and take read holds of its own lock, and a thread whose read holds are the only ones may take
// the lock for writing (upgrade). Two readers that both try to upgrade wait for each other for
// ever: upgrade only from a single reader. Every release wakes all blocked threads, which re-check
// and may block again. Reader records are recycled, so steady use does not allocate.

#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/semaphore.h"
#include "plugin/foundation/threads/thread_id.h"

struct RwReaderRecord {
  Common::ThreadId id = 0;
  RwReaderRecord* next = nullptr;
};

struct RwMutex {
  // All fields are guarded by mutex.
  std::int32_t recursion_count = 0;  // write depth of the owning writer
  std::int32_t reader_count = 0;     // read holds
  std::int32_t wait_count = 0;       // threads blocked on semaphore
  Common::ThreadId writer_id = 0;    // writer, 0 when none
  RwReaderRecord* readers = nullptr;
  RwReaderRecord* spare = nullptr;
  std::unique_ptr<Semaphore> semaphore;
  std::unique_ptr<Mutex> mutex;
};

void InitRwMutex(RwMutex& lock);
void DestroyRwMutex(RwMutex& lock);
void LockRwMutexShared(RwMutex& lock);
void LockRwMutexExclusive(RwMutex& lock);
void UnlockRwMutexShared(RwMutex& lock);
void UnlockRwMutexExclusive(RwMutex& lock);
