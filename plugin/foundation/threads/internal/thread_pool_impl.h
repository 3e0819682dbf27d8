#pragma once
// Internals of the core thread pool, visible to its tests.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/thread.h"

namespace Common {

struct PoolImpl;

// One pool thread: handed out (RefCount 2, then 1 when either the accessor or the job is done),
// free (RefCount 0, in the pool's array) or stopped.
struct PoolThread {
  std::shared_ptr<PoolImpl> pool;  // set while handed out
  ThreadFunction function = nullptr;
  void* argument = nullptr;
  std::unique_ptr<Thread> SelfThread;
  Event done;  // manual reset, initially set: the current job has finished
  Event work;  // automatic reset: a job is ready
  std::atomic<bool> stop{false};
  std::atomic<std::int32_t> RefCount{0};
  std::int32_t priority = kNormalPriority;
  std::atomic<std::int32_t> result{-1};
};

inline constexpr int kMaxFreePoolThreads = 16;

struct PoolImpl {
  Mutex mutex;
  // Guarded by mutex.
  std::array<PoolThread*, kMaxFreePoolThreads> free_threads{};
  std::int32_t FreeThreadCount = 0;
  std::int32_t ActiveThreadCount = 0;
  std::weak_ptr<PoolImpl> self;

  ~PoolImpl();
};

class ThreadPoolImpl {
 public:
  ThreadPoolImpl();
  // Stops and joins every free thread.
  virtual ~ThreadPoolImpl();

  std::shared_ptr<PoolImpl> Pool;
};

// The process-wide pool, made on first use.
ThreadPoolImpl& DefaultThreadPool();

}  // namespace Common
