// Handlers, actions and jobs for the job framework's tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/async/internal/job.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/threads/event.h"

namespace Async::testing {

// Counts its completions and keeps the last error; Wait blocks until the first.
class RecordingHandler : public ActionHandler {
 public:
  RecordingHandler() { InitEvent(done_, true, false); }
  ~RecordingHandler() override { DestroyEvent(done_); }
  void Completed(const Common::Error& error) override {
    {
      std::lock_guard guard(mutex_);
      error_ = error;
      thread_ = pthread_self();
    }
    ++count;
    SetEvent(done_);
  }
  bool Wait(uint32_t milliseconds = 10000) { return WaitEvent(done_, milliseconds); }
  Common::Error error() {
    std::lock_guard guard(mutex_);
    return error_;
  }
  pthread_t thread() {
    std::lock_guard guard(mutex_);
    return thread_;
  }
  std::vector<uint32_t> codes() { return error_testing::ChainCodes(error()); }
  std::atomic<int> count{0};

 private:
  Event done_;
  std::mutex mutex_;
  Common::Error error_;
  pthread_t thread_{};
};

// A job whose Cancel runs a function.
class FunctionJob : public BaseJob {
 public:
  explicit FunctionJob(std::function<void()> on_cancel) : on_cancel_(std::move(on_cancel)) {}
  void Cancel() override {
    ++cancels;
    if (on_cancel_) on_cancel_();
  }
  std::atomic<int> cancels{0};

 private:
  std::function<void()> on_cancel_;
};

// An action whose Perform runs a function with the handler.
class FunctionAction : public Action {
 public:
  using Body = std::function<std::shared_ptr<Job>(ActionHandler&)>;
  explicit FunctionAction(Body body) : body_(std::move(body)) {}
  std::shared_ptr<Job> Perform(ActionHandler& handler) override {
    ++performs;
    return body_(handler);
  }
  std::atomic<int> performs{0};

 private:
  Body body_;
};

}  // namespace Async::testing
