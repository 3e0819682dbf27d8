// The task workflow against a plain std::mutex + std::condition_variable queue served by
// std::thread workers: 10^6 empty tasks from one and from eight producers until the queue is
// empty, and the hand-off latency of a task sequence against a condition-variable ping-pong.
// Target: the workflow's throughput at least 0.8 times the plain queue's.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/async/simple_task_workflow.h"
#include "plugin/foundation/system/system_info.h"

namespace {

using AppBackup::Concurrency::SimpleTaskWorkflow;
using AppBackup::Concurrency::Task;
using AppBackup::Concurrency::TaskSequence;
using AppBackup::Concurrency::TaskWorkflowSettings;

// Both producer counts used below divide this evenly: one pushes 1,000,000, eight push 125,000
// each. A count that leaves a remainder would push fewer tasks than SetItemsProcessed reports.
constexpr int kTasks = 1000000;

// Sizes the plain queue only, with at least two workers even on one processor; the workflow is set
// to hire on demand instead.
uint32_t WorkerCount() { return std::max(2u, GetProcessorCount()); }

class EmptyTask : public Task {
 public:
  void Execute() override {}
};

// Returns only once every producer has pushed its whole share, so a wait for emptiness that
// follows can't end in a lull between pushes. push_share runs on several threads at once and must
// allow that.
void Produce(int producers, const std::function<void(int)>& push_share) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) threads.emplace_back(push_share, kTasks / producers);
  for (auto& thread : threads) thread.join();
}

void BM_WorkflowThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  TaskWorkflowSettings settings;
  settings.HireOnDemand = true;
  settings.unbounded = true;
  for (auto _ : state) {
    SimpleTaskWorkflow workflow(settings);
    workflow.Start();
    Produce(producers, [&](int count) {
      for (int i = 0; i < count; ++i) workflow.PushTask(std::make_shared<EmptyTask>(), true);
    });
    workflow.WaitUntilEmpty();
    workflow.Stop();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// The plain queue: one mutex, one condition variable, workers for the whole run.
class PlainQueue {
 public:
  explicit PlainQueue(uint32_t workers) {
    for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  // Setting stop_ under the mutex keeps a worker from missing it between testing its condition and
  // going to sleep. The joins come before the members the workers use are destroyed.
  ~PlainQueue() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void Push(std::shared_ptr<Task> task) {
    {
      std::lock_guard guard(mutex_);
      tasks_.push_back(std::move(task));
      // Counts tasks queued or still running, so it drops only after Execute, unlike the size of
      // tasks_.
      ++pending_;
    }
    ready_.notify_one();
  }
  void WaitUntilEmpty() {
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Reached with an empty deque only when stop_ is set, so tasks still queued at shutdown are
      // run before the workers leave.
      if (tasks_.empty()) return;
      std::shared_ptr<Task> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task->Execute();
      // Frees the task before the lock is retaken, so its destruction doesn't hold up the other
      // threads.
      task.reset();
      lock.lock();
      // Can reach zero while producers are still pushing, if the workers catch up; the benchmark
      // waits only after Produce, when zero is final.
      if (--pending_ == 0) empty_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable empty_;
  std::deque<std::shared_ptr<Task>> tasks_;
  long pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_PlainQueueThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Starting and joining the workers is timed, as Start and Stop are for the workflow.
    PlainQueue queue(WorkerCount());
    Produce(producers, [&](int count) {
      for (int i = 0; i < count; ++i) queue.Push(std::make_shared<EmptyTask>());
    });
    queue.WaitUntilEmpty();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

constexpr int kHandOffs = 20000;

// Each task of the sequence runs only after the one before it: one hand-off per task.
void BM_SequenceHandOff(benchmark::State& state) {
  TaskWorkflowSettings settings;
  settings.HireOnDemand = true;
  settings.unbounded = true;
  for (auto _ : state) {
    SimpleTaskWorkflow workflow(settings);
    workflow.Start();
    std::unique_ptr<TaskSequence> sequence(workflow.CreateSequence(1));
    for (int i = 0; i < kHandOffs; ++i) sequence->PushTask(std::make_shared<EmptyTask>());
    workflow.WaitUntilEmpty();
    workflow.Stop();
  }
  state.SetItemsProcessed(state.iterations() * kHandOffs);
}

// Two threads hand a turn back and forth through one condition variable.
void BM_ConditionVariablePingPong(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable turn_changed;
    int turn = 0;
    // Player 0 takes the even turns and player 1 the odd ones: 0, 1, 2 up to 19,999, so each
    // increment is one hand-off. The condition tests turn itself, so a notification sent before
    // the other side waits is not lost.
    auto player = [&](int me) {
      for (int i = me; i < kHandOffs; i += 2) {
        std::unique_lock lock(mutex);
        turn_changed.wait(lock, [&] { return turn == i; });
        ++turn;
        turn_changed.notify_all();
      }
    };
    std::thread other(player, 1);
    player(0);
    other.join();
  }
  state.SetItemsProcessed(state.iterations() * kHandOffs);
}

// Real time is needed because much of the work runs on threads other than the benchmark's own. The
// argument is the number of producers.
BENCHMARK(BM_WorkflowThroughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQueueThroughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequenceHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConditionVariablePingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The limit is on time: 1 / 0.8 = 1.25, so 0.8 times the peer's throughput means 1.25 times its
// time. Only the eight-producer pair carries a limit.
TARVO_BENCHMARK_MAIN({"BM_WorkflowThroughput/8", "BM_PlainQueueThroughput/8", 1.25},
                     {"BM_WorkflowThroughput/1", "BM_PlainQueueThroughput/1"},
                     {"BM_SequenceHandOff", "BM_ConditionVariablePingPong"});
