#pragma once
// Pool<Job>: a fixed set of worker threads running one job function on jobs of one type, with
// priority levels (the highest level first, first in first out within a level). Any thread may
// enqueue at any time, job functions included; Wait covers jobs that jobs enqueue. Stop (or the
// end of the context) discards the jobs not yet taken and drops later ones; running jobs finish.
// A failure (exception) escaping the job function is logged through the Logger and the worker
// goes on. The job type must be movable and have `std::string DescribeJob(const Job&)` (found by
// argument-dependent lookup) that writes it with its field names.

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/log.h"

namespace agent::fscopy {

// Where a pool reports failures of its job function (error level).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Errorf(const std::string& message) = 0;
};

// The process-wide logger at error level.
class ProcessLogger final : public Logger {
 public:
  void Errorf(const std::string& message) override { base::LogError("{}", message); }
};

template <typename Job>
class Pool {
 public:
  virtual ~Pool() = default;
  virtual void Enqueue(Job job) = 0;
  // A level below 0 is a programming error and ends the process.
  virtual void EnqueueAt(int level, Job job) = 0;
  // Discards the jobs not yet taken, waits for the running ones and the workers. Idempotent.
  virtual void Stop() = 0;
  // Until every accepted job has finished or been discarded.
  virtual void Wait() = 0;
  virtual void WaitAndStop() = 0;
  // Jobs discarded by stopping or dropped because the pool was no longer running.
  virtual std::int64_t Discarded() const = 0;
};

namespace internal {

inline std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

enum class PoolState : int { kRunning = 0, kStopping = 1, kStopped = 2 };

// Lives as long as the longest holder: the pool or a context callback that is still running.
template <typename Job>
struct PoolShared {
  std::mutex mu;                        // guards everything below
  std::condition_variable work_cv;      // a job is waiting or stop is raised
  std::condition_variable idle_cv;      // jobs reached zero
  std::vector<std::deque<Job>> queues;  // one list per level
  std::int64_t waiting = 0;             // jobs in `queues`
  std::int64_t jobs = 0;                // accepted and not finished or discarded
  bool stop = false;
  std::atomic<int> state{static_cast<int>(PoolState::kRunning)};
  std::atomic<std::int64_t> discarded{0};

  void RaiseStop() {
    std::lock_guard lock(mu);
    if (stop) return;
    stop = true;
    state = static_cast<int>(PoolState::kStopping);
    discarded += waiting;
    jobs -= waiting;
    waiting = 0;
    queues.clear();
    work_cv.notify_all();
    if (jobs == 0) idle_cv.notify_all();
  }
};

template <typename Job>
class PoolImpl final : public Pool<Job> {
 public:
  using JobFunc = std::function<void(Job&)>;

  PoolImpl(const base::ContextPtr& ctx, int size, Logger* logger, JobFunc callback)
      : ctx_(ctx), callback_(std::move(callback)), logger_(logger) {
    shared_ = std::make_shared<PoolShared<Job>>();
    workers_.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) workers_.emplace_back([this] { Work(); });
    ctx_callback_ = ctx_->OnDone([shared = shared_] { shared->RaiseStop(); });
  }

  ~PoolImpl() override {
    ctx_->RemoveCallback(ctx_callback_);
    Stop();
  }

  void Enqueue(Job job) override { EnqueueAt(0, std::move(job)); }

  void EnqueueAt(int level, Job job) override {
    if (level < 0) base::LogFatal("queueID must be >= 0");
    PoolShared<Job>& s = *shared_;
    std::lock_guard lock(s.mu);
    if (s.state.load() != static_cast<int>(PoolState::kRunning)) {
      s.discarded.fetch_add(1);
      return;
    }
    if (s.queues.size() <= static_cast<std::size_t>(level)) {
      s.queues.resize(static_cast<std::size_t>(level) + 1);
    }
    s.queues[static_cast<std::size_t>(level)].push_back(std::move(job));
    ++s.waiting;
    ++s.jobs;
    s.work_cv.notify_one();
  }

  void Stop() override {
    shared_->RaiseStop();
    std::lock_guard lock(join_mu_);
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    shared_->state = static_cast<int>(PoolState::kStopped);
  }

  void Wait() override {
    PoolShared<Job>& s = *shared_;
    std::unique_lock lock(s.mu);
    s.idle_cv.wait(lock, [&] { return s.jobs <= 0; });
  }

  void WaitAndStop() override {
    Wait();
    Stop();
  }

  std::int64_t Discarded() const override { return shared_->discarded.load(); }

 private:
  void Work() {
    PoolShared<Job>& s = *shared_;
    while (true) {
      std::optional<Job> job;
      {
        std::unique_lock lock(s.mu);
        s.work_cv.wait(lock, [&] { return s.stop || s.waiting > 0; });
        if (s.stop) return;
        for (auto level = s.queues.rbegin(); level != s.queues.rend(); ++level) {
          if (level->empty()) continue;
          job.emplace(std::move(level->front()));
          level->pop_front();
          break;
        }
        --s.waiting;
      }
      try {
        callback_(*job);
      } catch (const std::exception& e) {
        Report(*job, e.what());
      } catch (...) {
        Report(*job, "unknown failure");
      }
      std::lock_guard lock(s.mu);
      if (--s.jobs == 0) s.idle_cv.notify_all();
    }
  }

  void Report(const Job& job, const std::string& failure) {
    logger_->Errorf("[" + DemangledName(typeid(Job)) +
                    "] callback panic while processing job=" + DescribeJob(job) + ": " + failure);
  }

  base::ContextPtr ctx_;
  JobFunc callback_;
  Logger* logger_;
  std::shared_ptr<PoolShared<Job>> shared_;
  std::vector<std::thread> workers_;
  std::mutex join_mu_;
  std::uint64_t ctx_callback_ = 0;
};

}  // namespace internal

// Starts `size` workers bound to `ctx`. Size 0 or less, no job function or no logger is a
// programming error and ends the process. `logger` must outlive the pool.
template <typename Job>
std::unique_ptr<Pool<Job>> NewPoolWithOptions(const base::ContextPtr& ctx, int size, Logger* logger,
                                              std::function<void(Job&)> callback) {
  if (size <= 0) base::LogFatal("pool size must be greater than 0");
  if (!callback) base::LogFatal("worker function must not be nil");
  if (logger == nullptr) base::LogFatal("logger instance must not be nil");
  return std::make_unique<internal::PoolImpl<Job>>(ctx, size, logger, std::move(callback));
}

}  // namespace agent::fscopy
