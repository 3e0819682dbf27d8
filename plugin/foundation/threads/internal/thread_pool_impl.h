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

// One pool thread: handed out (ref_count 2, then 1 when either the accessor or the job is done),
// free (ref_count 0, in the pool's array) or stopped.
struct PoolThread {
  std::shared_ptr<PoolImpl> pool;  // set while handed out
  ThreadFunction function = nullptr;
  void* argument = nullptr;
  std::unique_ptr<Thread> self_thread;
  Event done;  // manual reset, initially set: the current job has finished
  Event work;  // automatic reset: a job is ready
  std::atomic<bool> stop{false};
  std::atomic<std::int32_t> ref_count{0};
  std::int32_t priority = kNormalPriority;
  std::atomic<std::int32_t> result{-1};
};

inline constexpr int kMaxFreePoolThreads = 16;

struct PoolImpl {
  Mutex mutex;
  // Guarded by mutex.
  std::array<PoolThread*, kMaxFreePoolThreads> free_threads{};
  std::int32_t free_thread_count = 0;
  std::int32_t active_thread_count = 0;
  std::weak_ptr<PoolImpl> self;

  ~PoolImpl();
};

class ThreadPoolImpl {
 public:
  ThreadPoolImpl();
  // Stops and joins every free thread.
  virtual ~ThreadPoolImpl();

  // Null only after destruction began.
  PoolImpl* pool() const { return pool_.get(); }

 private:
  std::shared_ptr<PoolImpl> pool_;
};

// The process-wide pool, made on first use.
ThreadPoolImpl& DefaultThreadPool();

}  // namespace Common
