// Latency from performing an empty task on the job framework's thread pool to its completion,
// against std::async and a bare pthread_create + pthread_join. Target: no slower than std::async.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <future>

#include "bench/bench_main.h"
#include "plugin/async/action_adaptor.h"
#include "plugin/async/thread_pool.h"
#include "plugin/async/waiting_handler.h"
#include "plugin/foundation/threads/core_thread_pool.h"

namespace {

// Each benchmark hands over empty work and waits for it before the next iteration, so the figure
// is a round trip with one item in flight, not throughput. The pool and its task are set up once,
// outside the timed loop; the two baselines launch anew every time.
class EmptyTask : public Async::ThreadTask {
 public:
  void Execute() override {}
  void Cancel() override {}
};

void BM_ThreadPoolPerform(benchmark::State& state) {
  Common::EnsureCoreThreadPool();
  Async::SystemThreadPool system;
  Async::Detail::CompositeThreadEnvironmentRegistry accessors;
  Async::StackService stacks;
  Async::Detail::ServiceEventsDispatcher dispatcher;
  Async::Detail::ThreadPool pool(system, accessors, stacks, dispatcher);
  auto task = std::make_shared<EmptyTask>();
  for (auto _ : state) {
    Async::WaitingHandler done;
    pool.Perform(task, done);
    done.Wait();
  }
  // Untimed, as the loop has ended; waited for while the pool, captured by reference, and the
  // services passed to it still exist.
  Async::Detail::ActionAdaptor shutdown(
      [&pool](Async::ActionHandler& handler) { return pool.Shutdown(handler); });
  Async::PerformAndWait(shutdown);
}

void BM_StdAsync(benchmark::State& state) {
  for (auto _ : state) {
    // Without the explicit policy the lambda could be deferred and run inside get() on this
    // thread.
    std::async(std::launch::async, [] {}).get();
  }
}

void BM_PthreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t thread;
    pthread_create(
        &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_join(thread, nullptr);
  }
}

// Wall time, since CPU time of the benchmark thread would leave out its waiting.
BENCHMARK(BM_ThreadPoolPerform)->UseRealTime();
BENCHMARK(BM_StdAsync)->UseRealTime();
BENCHMARK(BM_PthreadCreateJoin)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_ThreadPoolPerform", "BM_StdAsync"},
                     {"BM_ThreadPoolPerform", "BM_PthreadCreateJoin"});
