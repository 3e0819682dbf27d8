// The storage mutex as archive2 readers and writers take it: a null mutex locks nothing.
#pragma once

#include "plugin/foundation/threads/mutex.h"

namespace AppBackup::Archive2 {

class StorageLock {
 public:
  explicit StorageLock(Mutex* mutex) : mutex_(mutex) { Lock(); }
  ~StorageLock() { Unlock(); }
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  void Lock() {
    if (mutex_ != nullptr && !held_) mutex_->Lock();
    held_ = mutex_ != nullptr;
  }
  void Unlock() {
    if (held_) mutex_->Unlock();
    held_ = false;
  }

 private:
  Mutex* mutex_;
  bool held_ = false;
};

// Releases a held lock for its lifetime and takes it again on every way out.
class StorageUnlock {
 public:
  explicit StorageUnlock(StorageLock& lock) : lock_(lock) { lock_.Unlock(); }
  ~StorageUnlock() { lock_.Lock(); }
  StorageUnlock(const StorageUnlock&) = delete;
  StorageUnlock& operator=(const StorageUnlock&) = delete;

 private:
  StorageLock& lock_;
};

}  // namespace AppBackup::Archive2
