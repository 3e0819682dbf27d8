#pragma once
// Counting semaphore private to the process. Failures of the system calls are raised as
// Common::Error (codes 20, 21, 22) with the errno value as cause.

#include <semaphore.h>

#include <cstdint>

class Semaphore {
 public:
  explicit Semaphore(std::uint32_t initial_count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal();
  void Signal(std::uint32_t count);
  // Retries when interrupted by a signal.
  void Wait();

 private:
  sem_t semaphore_;
};
