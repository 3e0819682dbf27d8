/*
 * Runs a function on its own pthread and records its end in a block shared by the Thread object
 * and the running thread. The constructor starts the thread, ThreadBody runs the function and
 * marks the block finished, and the waiting methods join it. Two references keep the block alive
 * until both sides have let go, whichever goes first. The handle and the finished flag are used
 * under the block's mutex; a non-zero handle means the thread still has to be joined or detached.
 */
#include "plugin/foundation/threads/thread.h"

#include <cxxabi.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/internal/monotonic_condition.h"

namespace Common {

namespace {

constexpr const char* kThreadSource = "thread_unix";

}  // namespace

// Shared by the object and the running thread; the last of the two frees it.
struct Thread::Data {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t finished_condition;
  pthread_t handle = 0;   // guarded by mutex; 0 before start, after join, after a failed start
  bool finished = false;  // guarded by mutex
  std::atomic<std::int32_t> references{2};
  ThreadFunction function = nullptr;
  void* argument = nullptr;
  // Changes only when the function returns; a thread that throws, is cancelled or ends itself
  // keeps -1.
  std::atomic<std::int32_t> result{-1};

  // Timed waits compute their deadline from CLOCK_MONOTONIC, so the condition must measure the
  // same clock.
  Data() { Internal::InitMonotonicCondition(finished_condition); }
  ~Data() {
    pthread_cond_destroy(&finished_condition);
    pthread_mutex_destroy(&mutex);
  }

  void Release() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (references.fetch_sub(1) == 1) delete this;
  }

  pthread_t Handle() {
    pthread_mutex_lock(&mutex);
    const pthread_t h = handle;
    pthread_mutex_unlock(&mutex);
    return h;
  }
};

namespace {

// The sanitizer mistakes the forced-unwind catch for a null reference.
__attribute__((no_sanitize("null"))) void* ThreadBody(void* raw) {
  auto* data = static_cast<Thread::Data*>(raw);
  std::int32_t result = -1;
  try {
    result = data->function(data->argument);
  } catch (abi::__forced_unwind&) {
    throw;  // cancellation or pthread_exit: Terminate does the bookkeeping
  } catch (...) {
    Internal::TraceEscapedException("Common::Thread");
  }
  int old_state;
  // From here a cancel stays pending, so the thread cannot be stopped with the mutex held or
  // before its Release.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  // Stored before finished is set, so whoever sees finished also reads the final exit code.
  data->result = result;
  pthread_mutex_lock(&data->mutex);
  data->finished = true;
  pthread_cond_broadcast(&data->finished_condition);
  pthread_mutex_unlock(&data->mutex);
  data->Release();
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(result));
}

// Maps a level to the policy's range. With a range of 1 to 99 the middle is 50, so the four levels
// give 1, 49, 50 and 99. An unknown level keeps the current priority, clamped to the range.
int PriorityOfLevel(int policy, std::int32_t level, int current) {
  const int minimum = sched_get_priority_min(policy);
  const int maximum = sched_get_priority_max(policy);
  const int middle = (minimum + maximum) / 2;
  int priority = current;
  switch (level) {
    case kLowestPriority:
      priority = minimum;
      break;
    case kBelowNormalPriority:
      priority = middle - 1;
      break;
    case kNormalPriority:
      priority = middle;
      break;
    case kHighestPriority:
      priority = maximum;
      break;
    default:
      break;
  }
  // Policies with a single priority (time sharing) have no level below the middle.
  return std::clamp(priority, minimum, maximum);
}

}  // namespace

Thread::Thread(ThreadFunction function, void* argument) : data_(new Data) {
  data_->function = function;
  data_->argument = argument;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so everything is blocked around pthread_create and
  // the old mask is put back afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t handle = 0;
  // The mutex keeps the new thread from seeing a half-written handle.
  pthread_mutex_lock(&data_->mutex);
  const int rc = pthread_create(&handle, nullptr, ThreadBody, data_);
  if (rc == 0) {
    data_->handle = handle;
  } else {
    // Callers that wait on a thread that never started return at once.
    data_->finished = true;
  }
  pthread_mutex_unlock(&data_->mutex);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    SafeAssertFailed("!\"pthread_create failed\"", kThreadSource, 115);
    // No thread will ever drop its reference, so it is dropped here; the object's own remains for
    // the destructor.
    data_->Release();
  }
}

Thread::~Thread() {
  pthread_mutex_lock(&data_->mutex);
  if (data_->handle != 0) {
    SafeAssertFailed("!Data->Handle && \"Wait() not called for destroying thread.\"", kThreadSource,
                     126);
    // Nobody can join the thread once the object is gone. Detaching lets the system reclaim it
    // when it ends, while its own reference keeps the block alive.
    pthread_detach(data_->handle);
    data_->handle = 0;
  }
  pthread_mutex_unlock(&data_->mutex);
  data_->Release();
}

void Thread::Wait() {
  const pthread_t handle = data_->Handle();
  // Never started or already joined. This makes a repeated Wait harmless, since joining a handle
  // twice is undefined.
  if (handle == 0) return;
  if (pthread_equal(handle, pthread_self())) {
    SafeAssertFailed("Data->Handle != pthread_self()", kThreadSource, 163);
    return;
  }
  if (pthread_join(handle, nullptr) == 0) {
    pthread_mutex_lock(&data_->mutex);
    data_->handle = 0;
    pthread_mutex_unlock(&data_->mutex);
  }
}

bool Thread::Wait(std::uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Splits the time into seconds and nanoseconds with a carry. With 1500 ms and tv_nsec at
  // 700000000, the sum 1200000000 becomes one more second and 200000000.
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&data_->mutex);
  // Loop on the state: a spurious wake-up must not turn into an unbounded join.
  while (!data_->finished) {
    if (pthread_cond_timedwait(&data_->finished_condition, &data_->mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  // Read again after the loop, because the thread may have finished just as the time ran out.
  const bool finished = data_->finished;
  pthread_mutex_unlock(&data_->mutex);
  if (!finished) return false;
  // ThreadBody sets finished as one of its last steps, so this join is short; it also clears the
  // handle.
  Wait();
  return true;
}

std::int32_t Thread::Terminate() {
  pthread_mutex_lock(&data_->mutex);
  if (data_->finished) {
    pthread_mutex_unlock(&data_->mutex);
    return 0;
  }
  const pthread_t handle = data_->handle;
  if (pthread_equal(handle, pthread_self())) {
    // pthread_exit unwinds through ThreadBody, which rethrows and skips its bookkeeping, so it is
    // done here. The handle stays set: the owner must still join.
    data_->finished = true;
    pthread_cond_broadcast(&data_->finished_condition);
    pthread_mutex_unlock(&data_->mutex);
    data_->Release();
    pthread_exit(nullptr);
  }
  pthread_cancel(handle);
  // Released before the join, because a thread that is already past its function needs the mutex
  // to finish.
  pthread_mutex_unlock(&data_->mutex);
  const int rc = pthread_join(handle, nullptr);
  pthread_mutex_lock(&data_->mutex);
  data_->handle = 0;
  data_->finished = true;
  // The thread is gone: only the object's reference is left, whether or not the body ran out.
  data_->references = 1;
  pthread_cond_broadcast(&data_->finished_condition);
  pthread_mutex_unlock(&data_->mutex);
  return rc;
}

pthread_t Thread::GetHandle() { return data_->Handle(); }

std::int32_t Thread::GetExitCode() { return data_->result; }

std::int32_t Thread::SetPriority(std::int32_t level) {
  pthread_mutex_lock(&data_->mutex);
  std::int32_t rc = 0;
  if (data_->handle == 0) {
    rc = SafeAssertFailed("Data->Handle", kThreadSource, 263);
  } else if (!data_->finished) {
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(data_->handle, &policy, &parameters) != 0) {
      rc = SafeAssertFailed("false", kThreadSource, 226);
    } else {
      parameters.sched_priority = PriorityOfLevel(policy, level, parameters.sched_priority);
      rc = pthread_setschedparam(data_->handle, policy, &parameters);
    }
  }
  pthread_mutex_unlock(&data_->mutex);
  return rc;
}

std::int32_t Thread::GetPriority() {
  pthread_mutex_lock(&data_->mutex);
  std::int32_t level = kNormalPriority;
  if (data_->handle == 0) {
    SafeAssertFailed("Data->Handle", kThreadSource, 272);
  } else if (!data_->finished) {
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(data_->handle, &policy, &parameters) != 0) {
      SafeAssertFailed("false", kThreadSource, 255);
    } else {
      const int minimum = sched_get_priority_min(policy);
      const int maximum = sched_get_priority_max(policy);
      const int priority = parameters.sched_priority;
      // Reverses the mapping by ranges. With 1 to 99, 1 reads as lowest, 2 to 49 as below normal,
      // 50 to 98 as normal and 99 as highest.
      if (priority <= minimum) {
        level = kLowestPriority;
      } else if (priority < (minimum + maximum) / 2) {
        level = kBelowNormalPriority;
      } else if (priority == maximum) {
        level = kHighestPriority;
      }
    }
  }
  pthread_mutex_unlock(&data_->mutex);
  return level;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the unslept time back, so the next round sleeps only the rest.
  // It is also a cancellation point, where Terminate can stop a sleeping thread.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace Common
