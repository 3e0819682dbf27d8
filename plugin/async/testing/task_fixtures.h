// Small tasks, observers and callbacks for the toolkit's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/task.h"
#include "plugin/async/task_workflow.h"

namespace AppBackup::Concurrency::testing {

// Waits until `predicate` holds, for at most ten seconds.
template <class Predicate>
bool Eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `call` on a thread of its own and waits at most `limit` for it; what it throws is
// rethrown. A call still running then ends the test program with `what`: its thread can neither
// be stopped nor waited for, and a hang would otherwise hold the whole suite until CTest's
// time-out.
inline void FinishesWithin(std::chrono::seconds limit, const char* what,
                           std::function<void()> call) {
  std::future<void> done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "hang: %s did not return within %llds\n", what,
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  done.get();
}

// Runs a function as its work.
class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> work) : work_(std::move(work)) {}
  void Execute() override { work_(); }

 private:
  std::function<void()> work_;
};

inline std::shared_ptr<Task> MakeTask(std::function<void()> work) {
  return std::make_shared<FunctionTask>(std::move(work));
}

// A gate a task can wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard guard(mutex_);
    open_ = true;
  }
  void Wait() {
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        if (open_) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
};

// A queue that keeps what is pushed to it without running it, so that a test sees what a barrier
// released and in which order. One thread at a time.
class RecordingConsumer final : public TaskConsumer {
 public:
  bool PushTask(std::shared_ptr<Task> task, bool) override { return Keep(std::move(task)); }
  bool ForcePushTask(std::shared_ptr<Task> task, bool) override { return Keep(std::move(task)); }
  bool TryPushTask(std::shared_ptr<Task> task, bool) override { return Keep(std::move(task)); }
  bool BeginActivity(bool) override { return true; }
  bool EndActivity(bool) override { return true; }
  TaskCallbackRegistration<TaskWorkflowTerminationCallback> RegisterTerminationCallback(
      std::weak_ptr<TaskWorkflowTerminationCallback>) override {
    return {};
  }
  void Terminate(const Common::Error&) override {}
  Common::Error GetTerminationError() override { return Common::Error(); }

  std::vector<std::shared_ptr<Task>> pushed;

 private:
  bool Keep(std::shared_ptr<Task> task) {
    pushed.push_back(std::move(task));
    return true;
  }
};

class RecordingObserver : public TaskObserver {
 public:
  void OnExecuted() override { ++executed; }
  void OnCompleted() override { ++completed; }
  std::atomic<int> executed{0};
  std::atomic<int> completed{0};
};

class CountingCallbacks : public TaskQueueEmptyCallback,
                          public TaskQueueShutdownCallback,
                          public TaskWorkflowTerminationCallback,
                          public TaskQueueOverloadedCallback,
                          public TaskWorkflowStoppedCallback {
 public:
  void OnTaskQueueEmpty() override { ++empty; }
  void OnTaskQueueShutDown(Common::Error error) override {
    ++shutdown;
    std::lock_guard guard(mutex);
    shutdown_error = error;
  }
  void OnTaskWorkflowTerminated(Common::Error error) override {
    ++terminated;
    std::lock_guard guard(mutex);
    termination_error = error;
  }
  void OnTaskQueueOverloaded(uint32_t count) override { overloads += count; }
  void OnTaskWorkflowStopped() override { ++stopped; }

  std::atomic<int> empty{0};
  std::atomic<int> shutdown{0};
  std::atomic<int> terminated{0};
  std::atomic<uint32_t> overloads{0};
  std::atomic<int> stopped{0};
  std::mutex mutex;
  Common::Error shutdown_error;
  Common::Error termination_error;
};

}  // namespace AppBackup::Concurrency::testing
