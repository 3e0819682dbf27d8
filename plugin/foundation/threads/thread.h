#pragma once
// A dedicated operating-system thread that starts at once with every signal blocked, so the host's
// signal handling is never disturbed. Most work should use the core pool (core_thread_pool.h)
// instead. The object must be waited for before it is destroyed; an exception escaping the
// function is traced and the exit code stays -1.

#include <cstdint>

#include "plugin/foundation/threads/thread_accessor.h"

namespace Common {

class Thread : public ThreadAccessor {
 public:
  Thread(ThreadFunction function, void* argument);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Wait() override;
  bool Wait(std::uint32_t milliseconds) override;
  // From the thread itself: ends it now. From another thread: cancels it at its next
  // cancellation point (stack unwound, destructors run) and joins it.
  std::int32_t Terminate() override;
  pthread_t GetHandle() override;
  std::int32_t SetPriority(std::int32_t level) override;
  std::int32_t GetPriority() override;
  std::int32_t GetExitCode() override;

  struct Data;

 private:
  Data* data_;
};

// Sleeps the whole time even when signals interrupt the sleep.
void SleepMilliseconds(std::uint32_t milliseconds);

}  // namespace Common
