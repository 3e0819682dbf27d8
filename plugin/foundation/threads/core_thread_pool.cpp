/*
 * Runs functions on reusable threads. StartJob takes an idle PoolThread from the list or makes
 * one, fills in the job and sets its work event; WorkerLoop runs the job and stores the result,
 * and the caller's accessor waits on done and reads it. Job and accessor hold one reference each,
 * and whichever lets go last puts the thread back through ReleasePoolThread. The pool's mutex
 * guards the counts and the idle list, while a job's fields are handed over through the events.
 */
#include "plugin/foundation/threads/core_thread_pool.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/internal/thread_pool_impl.h"

namespace Common {

namespace {

constexpr const char* kPoolSource = "thread_pool";
constexpr std::uint64_t kSiteConstant = 0x4FB1B094D6DFBF08;
constexpr std::uint32_t kNoThreadErrorCode = 7;
constexpr const char* kImplSource = "thread_pool_impl";

// Survives the pool's destruction, so late users are caught instead of touching freed memory.
bool default_pool_destroyed = false;

// Ends an idle thread and frees it. The stop flag is set before work so that the woken loop sees
// it, and the thread is waited for before its events are destroyed, since the loop still sets done
// on its way out.
void StopPoolThread(PoolThread* thread) {
  thread->stop = true;
  SetEvent(thread->work);
  thread->self_thread->Wait();
  thread->self_thread.reset();
  DestroyEvent(thread->done);
  DestroyEvent(thread->work);
  thread->pool.reset();
  delete thread;
}

// Step R: the last of the job and the accessor returns the thread to its pool.
void ReleasePoolThread(PoolThread* thread) {
  // fetch_sub returns the count before the decrement: 2 for the first to let go, which leaves
  // here, and 1 for the last.
  if (thread->ref_count.fetch_sub(1) != 1) return;
  // Moved to a local so that the mutex stays alive until the end of this function, and so that an
  // idle thread holds no reference to its pool.
  std::shared_ptr<PoolImpl> pool = std::move(thread->pool);
  PoolThread* evicted = nullptr;
  {
    std::lock_guard guard(pool->mutex);
    --pool->active_thread_count;
    if (pool->free_thread_count < kMaxFreePoolThreads) {
      pool->free_threads[pool->free_thread_count++] = thread;
    } else {
      // The list is full, so the arriving thread takes the last slot and the one found there is
      // stopped instead. The arriving thread cannot be stopped here: this may be running on it,
      // and it would wait for itself.
      evicted = pool->free_threads[kMaxFreePoolThreads - 1];
      pool->free_threads[kMaxFreePoolThreads - 1] = thread;
    }
  }
  // Done outside the lock, so that waiting for the thread to end does not hold up other users of
  // the pool.
  if (evicted != nullptr) StopPoolThread(evicted);
}

// The sanitizer mistakes the forced-unwind catch for a null reference.
__attribute__((no_sanitize("null"))) std::int32_t RunJob(PoolThread* thread) {
  try {
    return thread->function(thread->argument);
  } catch (abi::__forced_unwind&) {
    // Cancelling a thread, or pthread_exit, unwinds it with this exception, and glibc ends the
    // process when a handler swallows it, so it must be passed on.
    throw;
  } catch (...) {
    // A failing job must not take the host process down with it.
    Internal::TraceEscapedException("core thread pool job");
    return -1;
  }
}

std::int32_t WorkerLoop(void* raw) {
  auto* thread = static_cast<PoolThread*>(raw);
  while (!thread->stop) {
    WaitEventInfinite(thread->work);
    if (thread->stop) break;
    const std::int32_t priority = thread->priority;
    if (priority != kNormalPriority) thread->self_thread->SetPriority(priority);
    thread->result = RunJob(thread);
    // The priority holds for one job only; it is put back before the thread can be handed the
    // next.
    if (priority != kNormalPriority) thread->self_thread->SetPriority(kNormalPriority);
    if (thread->stop) break;
    // Let go before done is set, so a caller that waits and then drops its accessor finds the
    // thread idle at once. The thread may even be taken for a new job before the next line, which
    // is why StartJob waits for done before it writes the fields.
    ReleasePoolThread(thread);
    SetEvent(thread->done);
  }
  SetEvent(thread->done);
  return 0;
}

// The caller's hold on one job. Its reference keeps the thread from being reused, so the result
// and priority read here stay those of this job while the accessor lives.
class ThreadAccessorImpl : public ThreadAccessor {
 public:
  explicit ThreadAccessorImpl(PoolThread* thread) : thread_(thread) {}
  ~ThreadAccessorImpl() override {
    if (thread_ == nullptr) {
      SafeAssertFailed("Impl != 0", kImplSource, 389);
      return;
    }
    ReleasePoolThread(thread_);
  }

  void Wait() override {
    if (thread_ == nullptr) {
      SafeAssertFailed("Impl != 0", kImplSource, 414);
      return;
    }
    WaitEventInfinite(thread_->done);
  }
  bool Wait(std::uint32_t milliseconds) override {
    if (thread_ == nullptr) return SafeAssertFailed("Impl != 0", kImplSource, 420) != 0;
    return WaitEvent(thread_->done, milliseconds);
  }
  // Refused, not carried out: the assertion is reported, its result is returned and the job runs
  // on.
  std::int32_t Terminate() override {
    return SafeAssertFailed("!\"not supported for a pool thread\"", kPoolSource, 51);
  }
  pthread_t GetHandle() override {
    if (thread_ == nullptr) {
      SafeAssertFailed("Impl != 0", kImplSource, 408);
      return 0;
    }
    if (!thread_->self_thread) {
      SafeAssertFailed("SelfThread.get() != 0", kImplSource, 238);
      return 0;
    }
    return thread_->self_thread->GetHandle();
  }
  std::int32_t SetPriority(std::int32_t) override {
    return SafeAssertFailed("!\"not supported for a pool thread\"", kPoolSource, 64);
  }
  std::int32_t GetPriority() override { return thread_->priority; }
  // Gives -1 until the job has stored its result, as StartJob presets it; a job that throws ends
  // with the same value.
  std::int32_t GetExitCode() override { return thread_->result; }

 private:
  PoolThread* thread_;
};

// Frees storage without running a destructor, for the time in StartJob when the memory holds no
// accessor yet.
struct RawMemoryDeleter {
  void operator()(void* memory) const { ::operator delete(memory); }
};

// Null when no operating-system thread can be had.
PoolThread* NewPoolThread() {
  auto thread = std::make_unique<PoolThread>();
  // done starts set, so the wait in StartJob passes at once for a new thread. work starts clear
  // and resets itself, so one set starts one job.
  InitEvent(thread->done, true, true);
  InitEvent(thread->work, false, false);
  try {
    // The loop may start running at once, but it blocks on work, so the job can still be filled in
    // afterwards.
    thread->self_thread = std::make_unique<Thread>(WorkerLoop, thread.get());
  } catch (...) {
    DestroyEvent(thread->done);
    DestroyEvent(thread->work);
    throw;
  }
  if (thread->self_thread->GetHandle() == 0) {
    thread->self_thread.reset();
    DestroyEvent(thread->done);
    DestroyEvent(thread->work);
    return nullptr;
  }
  return thread.release();
}

std::unique_ptr<ThreadAccessor> StartJob(ThreadFunction function, void* argument,
                                         std::int32_t priority, const char* site, int line) {
  // The accessor's memory comes first: once a thread has been handed the job nothing may fail.
  std::unique_ptr<void, RawMemoryDeleter> memory(::operator new(sizeof(ThreadAccessorImpl)));
  ThreadPoolImpl& pool_holder = DefaultThreadPool();
  if (!pool_holder.pool()) SafeAssertFailed("Pool.get() != 0", kImplSource, 436);
  PoolImpl& pool = *pool_holder.pool();
  PoolThread* thread = nullptr;
  {
    std::lock_guard guard(pool.mutex);
    // Counted before a thread is found, so that one still being made is included; taken back below
    // if none can be had.
    ++pool.active_thread_count;
    // The list works as a stack: the thread returned last is taken first.
    if (pool.free_thread_count > 0) thread = pool.free_threads[--pool.free_thread_count];
  }
  if (thread == nullptr) {
    try {
      thread = NewPoolThread();
    } catch (...) {
      thread = nullptr;  // out of memory: no thread either
    }
  }
  if (thread == nullptr) {
    {
      std::lock_guard guard(pool.mutex);
      --pool.active_thread_count;
    }
    throw InitError(TARVO_ERROR_SITE_AT(kSiteConstant, site, line), kNoThreadErrorCode);
  }
  // The job's own share of the pool state, which keeps the mutex and counts alive until the thread
  // is given back.
  std::shared_ptr<PoolImpl> strong = pool.self.lock();
  // A reused thread may still be finishing the bookkeeping of its previous job.
  WaitEventInfinite(thread->done);
  if (thread->ref_count != 0) SafeAssertFailed("RefCount == 0", kImplSource, 211);
  thread->pool = std::move(strong);
  thread->result = -1;
  // One reference for the job and one for the accessor.
  thread->ref_count = 2;
  thread->function = function;
  thread->argument = argument;
  thread->priority = priority;
  // Must come before work is set: a short job could otherwise set done first and have it wiped
  // here, and a wait on it would not end.
  ResetEvent(thread->done);
  SetEvent(thread->work);
  return std::unique_ptr<ThreadAccessor>(new (memory.release()) ThreadAccessorImpl(thread));
}

}  // namespace

PoolImpl::~PoolImpl() {
  if (active_thread_count != 0) {
    SafeAssertFailed("ActiveThreadCount == 0 || !\"All active threads must be stopped\"",
                     kImplSource, 266);
  }
  if (free_thread_count != 0) {
    SafeAssertFailed("FreeThreadCount == 0 || !\"All free threads must be stopped\"", kImplSource,
                     267);
  }
}

// self lets StartJob get a shared owner from the plain reference it works with.
ThreadPoolImpl::ThreadPoolImpl() : pool_(std::make_shared<PoolImpl>()) { pool_->self = pool_; }

ThreadPoolImpl::~ThreadPoolImpl() {
  std::vector<PoolThread*> taken;
  {
    std::lock_guard guard(pool_->mutex);
    // The idle threads are copied out and the list is emptied under the lock, but they are stopped
    // after it is released, one after the other.
    taken.assign(pool_->free_threads.begin(),
                 pool_->free_threads.begin() + pool_->free_thread_count);
    pool_->free_thread_count = 0;
    if (pool_->active_thread_count != 0) {
      SafeAssertFailed(
          "ActiveThreadCount == 0 || !\"All active threads must be finished before calling "
          "Clear()\"",
          kImplSource, 322);
    }
  }
  for (PoolThread* thread : taken) StopPoolThread(thread);
  pool_.reset();
}

ThreadPoolImpl& DefaultThreadPool() {
  if (default_pool_destroyed) {
    SafeAssertFailed("!\"Default thread pool is already deinitialized\"", kImplSource, 452);
    std::abort();
  }
  // The derived destructor runs before the base one, so the flag is already set while the idle
  // threads are being stopped.
  struct DefaultPool : ThreadPoolImpl {
    ~DefaultPool() override { default_pool_destroyed = true; }
  };
  static DefaultPool pool;
  return pool;
}

void EnsureCoreThreadPool() { DefaultThreadPool(); }

std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                             std::int32_t priority) {
  return StartJob(function, argument, priority, "CreateThread", 128);
}

std::unique_ptr<ThreadAccessor> CreateImpersonatedThread(ThreadFunction function, void* argument,
                                                         std::int32_t priority) {
  return StartJob(function, argument, priority, "CreateImpersonatedThread", 139);
}

}  // namespace Common
