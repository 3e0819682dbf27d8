#pragma once
// Handle of a started thread: wait for its function, read its result and priority. Accessors are
// owned by whoever started the thread; destroying one never stops the function.

#include <pthread.h>

#include <cstdint>

namespace Common {

// A thread's work: its result becomes the exit code.
using ThreadFunction = std::int32_t (*)(void*);

// Priority levels within the thread's scheduling policy.
inline constexpr std::int32_t kLowestPriority = 0;
inline constexpr std::int32_t kBelowNormalPriority = 1;
inline constexpr std::int32_t kNormalPriority = 2;
inline constexpr std::int32_t kHighestPriority = 3;

class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  // Returns when the function has finished.
  virtual void Wait() = 0;
  // True when the function finished within the time.
  virtual bool Wait(std::uint32_t milliseconds) = 0;
  virtual std::int32_t Terminate() = 0;
  virtual pthread_t GetHandle() = 0;
  virtual std::int32_t SetPriority(std::int32_t level) = 0;
  virtual std::int32_t GetPriority() = 0;
  // -1 while the function runs.
  virtual std::int32_t GetExitCode() = 0;
};

}  // namespace Common
