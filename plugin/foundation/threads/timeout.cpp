#include "plugin/foundation/threads/timeout.h"

#include <cxxabi.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/threads/core_thread_pool.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/thread_id.h"

namespace Common {

namespace {

constexpr const char* kTimeoutSource = "timeout";
// Longest single wait of the monitor; it re-reads the clock afterwards.
constexpr std::uint64_t kMaxMonitorWaitMs = 0xFFFFFFFEu;

// Milliseconds of the monotonic clock, the one begun rounded down, or up for a deadline's start:
// counted from the rounded-down time a time-out fired up to a millisecond short of its length.
std::uint64_t NowMilliseconds(bool round_up = false) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t begun = round_up ? 999999 : 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         (static_cast<std::uint64_t>(now.tv_nsec) + begun) / 1000000;
}

struct ByDeadline {
  using is_transparent = void;
  bool operator()(const TimeoutImpl* a, const TimeoutImpl* b) const;
  bool operator()(const Timeout& a, const Timeout& b) const { return (*this)(a.get(), b.get()); }
  bool operator()(const Timeout& a, const TimeoutImpl* b) const { return (*this)(a.get(), b); }
  bool operator()(const TimeoutImpl* a, const Timeout& b) const { return (*this)(a, b.get()); }
};

// A thread that drops its own accessor inside its job cannot wait for itself, and nobody else
// would: at process exit the pool could then be destroyed while that thread is still finishing.
// Such a thread leaves its accessor here; the next one to retire, the next monitor made, or the
// process exit waits for it. Never destroyed, so a thread retiring during exit stays harmless.
class RetiredThreads {
 public:
  static RetiredThreads& Instance() {
    static RetiredThreads* instance = new RetiredThreads;
    // Made after the core pool (callers have made a thread), so it runs before the pool goes.
    static struct ReapAtExit {
      ~ReapAtExit() { instance->Reap(); }
    } reap_at_exit;
    return *instance;
  }

  // Only a later retiree waits for an earlier one, so two retiring threads never wait in a circle.
  void Retire(std::unique_ptr<ThreadAccessor> own_thread) {
    std::vector<std::unique_ptr<ThreadAccessor>> earlier;
    {
      std::lock_guard guard(mutex_);
      earlier.swap(threads_);
      threads_.push_back(std::move(own_thread));
    }
    WaitAll(earlier);
  }

  void Reap() {
    std::vector<std::unique_ptr<ThreadAccessor>> taken;
    {
      std::lock_guard guard(mutex_);
      taken.swap(threads_);
    }
    WaitAll(taken);
  }

 private:
  static void WaitAll(std::vector<std::unique_ptr<ThreadAccessor>>& threads) {
    for (auto& thread : threads) thread->Wait();
    threads.clear();
  }

  Mutex mutex_;
  std::vector<std::unique_ptr<ThreadAccessor>> threads_;  // guarded by mutex_
};

bool IsOwnThread(const std::unique_ptr<ThreadAccessor>& thread) {
  return thread && pthread_equal(thread->GetHandle(), pthread_self());
}

}  // namespace

class TimeoutMonitor {
 public:
  struct Data {
    Mutex mutex;
    Event wake;                           // automatic reset
    std::set<Timeout, ByDeadline> armed;  // guarded by mutex; strong references
    std::atomic<bool> stop{false};
    std::unique_ptr<ThreadAccessor> thread;
    std::atomic<ThreadId> thread_id{0};
    // The time-out the loop has taken out of `armed` and still holds; guarded by mutex.
    const TimeoutImpl* in_hand = nullptr;
    std::condition_variable_any released;

    Data() { InitEvent(wake, false, false); }
    ~Data() {
      thread.reset();
      armed.clear();
      DestroyEvent(wake);
    }
  };

  explicit TimeoutMonitor(std::shared_ptr<Data> data) : data_(std::move(data)) {}
  ~TimeoutMonitor();

  Data& data() { return *data_; }

 private:
  std::shared_ptr<Data> data_;
};

class TimeoutImpl {
 public:
  TimeoutImpl(ThreadFunction function, void* argument, std::shared_ptr<TimeoutMonitor> monitor,
              bool asynchronous)
      : function_(function),
        argument_(argument),
        monitor_(std::move(monitor)),
        asynchronous_(asynchronous) {
    InitEvent(finished_, true, false);
  }
  ~TimeoutImpl() {
    if (started_) SafeAssertFailed("!Started", kTimeoutSource, 229);
    DestroyEvent(finished_);
    if (IsOwnThread(thread_)) RetiredThreads::Instance().Retire(std::move(thread_));
    thread_.reset();
    monitor_.reset();
  }
  TimeoutImpl(const TimeoutImpl&) = delete;
  TimeoutImpl& operator=(const TimeoutImpl&) = delete;

  void Start(std::uint32_t milliseconds);
  void Fire(bool own_run);
  void Stop();
  void WaitForRun();

  std::uint64_t deadline() const { return deadline_; }
  std::weak_ptr<TimeoutImpl> self_;

 private:
  ThreadFunction function_;
  void* argument_;
  std::shared_ptr<TimeoutMonitor> monitor_;
  std::unique_ptr<ThreadAccessor> thread_;  // last asynchronous run; guarded by mutex_
  Event finished_;                          // manual reset
  Mutex mutex_;
  std::int32_t result_ = -1;
  std::uint64_t deadline_ = 0;  // written before arming, then fixed
  std::atomic<ThreadId> running_thread_{0};
  const bool asynchronous_;
  bool started_ = false;  // guarded by mutex_
};

namespace {

bool ByDeadline::operator()(const TimeoutImpl* a, const TimeoutImpl* b) const {
  if (a->deadline() != b->deadline()) return a->deadline() < b->deadline();
  return std::less<const TimeoutImpl*>()(a, b);
}

// The process-wide monitor, kept only as long as some time-out holds it.
Mutex monitor_mutex;
std::weak_ptr<TimeoutMonitor> current_monitor;

std::int32_t MonitorLoop(void* raw) {
  std::shared_ptr<TimeoutMonitor::Data> data(
      std::move(*static_cast<std::shared_ptr<TimeoutMonitor::Data>*>(raw)));
  delete static_cast<std::shared_ptr<TimeoutMonitor::Data>*>(raw);
  data->thread_id = GetCurrentThreadId();
  WaitEventInfinite(data->wake);
  while (!data->stop) {
    const std::uint64_t now = NowMilliseconds();
    for (;;) {
      std::unique_lock guard(data->mutex);
      if (data->armed.empty()) {
        guard.unlock();
        if (!data->stop) WaitEventInfinite(data->wake);
        break;
      }
      const std::uint64_t deadline = (*data->armed.begin())->deadline();
      if (deadline > now) {
        guard.unlock();
        const auto wait = static_cast<std::uint32_t>(std::min(deadline - now, kMaxMonitorWaitMs));
        if (!data->stop) WaitEvent(data->wake, wait);
        break;
      }
      Timeout due = std::move(data->armed.extract(data->armed.begin()).value());
      data->in_hand = due.get();
      guard.unlock();
      due->Fire(false);
      due.reset();  // may be the last owner: the release routine then runs here
      guard.lock();
      data->in_hand = nullptr;
      guard.unlock();
      data->released.notify_all();
    }
  }
  return 0;
}

std::shared_ptr<TimeoutMonitor> GetMonitor() {
  std::lock_guard guard(monitor_mutex);
  if (auto monitor = current_monitor.lock()) return monitor;
  EnsureCoreThreadPool();  // before RetiredThreads, so that it is cleaned up first
  RetiredThreads::Instance().Reap();
  auto data = std::make_shared<TimeoutMonitor::Data>();
  auto monitor = std::make_shared<TimeoutMonitor>(data);
  auto loop_reference = std::make_unique<std::shared_ptr<TimeoutMonitor::Data>>(data);
  data->thread = CreateThread(MonitorLoop, loop_reference.get(), kNormalPriority);
  loop_reference.release();  // the loop owns it now
  current_monitor = monitor;
  return monitor;
}

// The sanitizer mistakes the forced-unwind catch for a null reference.
__attribute__((no_sanitize("null"))) std::int32_t RunCallback(ThreadFunction function,
                                                              void* argument) {
  try {
    return function(argument);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    Internal::TraceEscapedException("time-out callback");
    return -1;
  }
}

std::int32_t AsynchronousRun(void* raw) {
  auto* reference = static_cast<Timeout*>(raw);
  (*reference)->Fire(true);
  delete reference;  // may be the last owner: the release routine then runs here
  return 0;
}

void ReleaseTimeout(TimeoutImpl* timeout) {
  timeout->Stop();
  timeout->WaitForRun();
  delete timeout;
}

}  // namespace

TimeoutMonitor::~TimeoutMonitor() {
  data_->stop = true;
  SetEvent(data_->wake);
  if (IsOwnThread(data_->thread)) {
    RetiredThreads::Instance().Retire(std::move(data_->thread));
  } else if (data_->thread) {
    data_->thread->Wait();
  }
}

void TimeoutImpl::Start(std::uint32_t milliseconds) {
  std::lock_guard guard(mutex_);
  if (started_) SafeAssertFailed("!Started", kTimeoutSource, 236);
  started_ = true;
  deadline_ = NowMilliseconds(/*round_up=*/true) + milliseconds;
  TimeoutMonitor::Data& data = monitor_->data();
  bool earliest = false;
  {
    std::lock_guard data_guard(data.mutex);
    auto [position, inserted] = data.armed.insert(self_.lock());
    earliest = inserted && position == data.armed.begin();
  }
  if (earliest) SetEvent(data.wake);
}

void TimeoutImpl::Fire(bool own_run) {
  std::lock_guard guard(mutex_);
  if (!started_) return;
  if (asynchronous_ && !own_run) {
    auto reference = std::make_unique<Timeout>(self_.lock());
    try {
      thread_ = CreateThread(AsynchronousRun, reference.get(), kNormalPriority);
      reference.release();  // the run owns it now
      return;
    } catch (...) {
      // No pool thread: run it here rather than never.
      Internal::TraceEscapedException("asynchronous time-out");
    }
  }
  running_thread_ = GetCurrentThreadId();
  result_ = RunCallback(function_, argument_);
  running_thread_ = 0;
  started_ = false;
  SetEvent(finished_);
}

void TimeoutImpl::Stop() {
  std::lock_guard guard(mutex_);
  if (!started_) return;
  started_ = false;
  TimeoutMonitor::Data& data = monitor_->data();
  std::set<Timeout, ByDeadline>::node_type removed;
  {
    std::lock_guard data_guard(data.mutex);
    auto position = data.armed.find(this);
    if (position != data.armed.end()) removed = data.armed.extract(position);
  }
  SetEvent(finished_);
  // removed's reference is never the last: the caller holds one.
}

void TimeoutImpl::WaitForRun() {
  if (running_thread_ == GetCurrentThreadId()) return;
  WaitEventInfinite(finished_);
  // The run has finished, but the monitor may still hold this time-out; once it lets go, the
  // caller's handle is the last and the monitor has nothing of ours left to do.
  TimeoutMonitor::Data& data = monitor_->data();
  if (data.thread_id != GetCurrentThreadId()) {
    std::unique_lock data_guard(data.mutex);
    data.released.wait(data_guard, [&] { return data.in_hand != this; });
  }
  ThreadAccessor* run = nullptr;
  {
    std::lock_guard guard(mutex_);
    run = thread_.get();
  }
  if (run != nullptr && !pthread_equal(run->GetHandle(), pthread_self())) run->Wait();
}

void MakeTimeout(Timeout& handle, ThreadFunction function, void* argument,
                 std::uint32_t milliseconds, bool asynchronous) {
  handle = Timeout(new TimeoutImpl(function, argument, GetMonitor(), asynchronous), ReleaseTimeout);
  handle->self_ = handle;
  handle->Start(milliseconds);
}

void StopTimeout(Timeout& handle) {
  if (handle) handle->Stop();
}

void CancelTimeout(Timeout& handle) {
  if (!handle) return;
  handle->Stop();
  handle->WaitForRun();
  handle.reset();
}

pthread_t TEST_GetTimeoutMonitorThread() {
  std::lock_guard guard(monitor_mutex);
  auto monitor = current_monitor.lock();
  if (!monitor || !monitor->data().thread) return 0;
  return monitor->data().thread->GetHandle();
}

}  // namespace Common
