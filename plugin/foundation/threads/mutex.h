#pragma once
// Recursive POSIX mutex that needs no attribute set-up: the recursive initialiser makes it usable
// from static storage before construction code runs. Each Lock needs its Unlock on the same
// thread. Also usable with std::lock_guard / std::unique_lock.

#include <pthread.h>

class Mutex {
 public:
  Mutex() = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Returns the POSIX result.
  int Lock();
  // Returns 0, or the assertion's result when the unlock failed.
  int Unlock();

  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};
