// The plug-in's spin lock and reader-writer mutex against the standard library's locks, with one,
// two and all processors contending for a short critical section.

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bench/bench_main.h"
#include "plugin/foundation/threads/rw_mutex.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace {

// Each lock guards its own counter on its own cache line.
struct alignas(64) Guarded {
  // A plain long, not an atomic: the lock held around each access is what keeps the count right.
  long value = 0;
};

AppBackup::SpinLock spin_lock;
Guarded spin_value;
std::mutex std_mutex;
Guarded std_mutex_value;
std::shared_mutex std_shared_mutex;
Guarded std_shared_value;

// The static's initialiser runs once even when several benchmark threads arrive together, so
// InitRwMutex has finished before any of them can lock. The mutex is never deleted, which leaves
// no destructor to run at exit.
RwMutex& SharedRwMutex() {
  static RwMutex* lock = [] {
    auto* created = new RwMutex;
    InitRwMutex(*created);
    return created;
  }();
  return *lock;
}
Guarded rw_value;

void BM_SpinLock(benchmark::State& state) {
  for (auto _ : state) {
    spin_lock.Lock();
    // DoNotOptimize makes the compiler carry out the increment in each pass, so the critical
    // section is never empty.
    benchmark::DoNotOptimize(++spin_value.value);
    spin_lock.Unlock();
  }
}

void BM_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard guard(std_mutex);
    benchmark::DoNotOptimize(++std_mutex_value.value);
  }
}

// Readers only load the counter. Its cache line can stay shared between processors, which leaves
// the lock's own bookkeeping as the main cost under contention.
void BM_RwMutexShared(benchmark::State& state) {
  RwMutex& lock = SharedRwMutex();
  for (auto _ : state) {
    LockRwMutexShared(lock);
    benchmark::DoNotOptimize(rw_value.value);
    UnlockRwMutexShared(lock);
  }
}

void BM_StdSharedMutexShared(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_lock guard(std_shared_mutex);
    benchmark::DoNotOptimize(std_shared_value.value);
  }
}

// Uses the same mutex and counter as the shared and mixed runs, so the count carries on from one
// benchmark to the next.
void BM_RwMutexExclusive(benchmark::State& state) {
  RwMutex& lock = SharedRwMutex();
  for (auto _ : state) {
    LockRwMutexExclusive(lock);
    benchmark::DoNotOptimize(++rw_value.value);
    UnlockRwMutexExclusive(lock);
  }
}

void BM_StdSharedMutexExclusive(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_lock guard(std_shared_mutex);
    benchmark::DoNotOptimize(++std_shared_value.value);
  }
}

// One writer in ten, the rest readers.
void BM_RwMutexMixed(benchmark::State& state) {
  RwMutex& lock = SharedRwMutex();
  // Local to each thread: passes 1 to 9 read, pass 10 writes, and so on. Threads do not agree on
  // whose turn it is, so their writes may coincide.
  long i = 0;
  for (auto _ : state) {
    if (++i % 10 == 0) {
      LockRwMutexExclusive(lock);
      benchmark::DoNotOptimize(++rw_value.value);
      UnlockRwMutexExclusive(lock);
    } else {
      LockRwMutexShared(lock);
      benchmark::DoNotOptimize(rw_value.value);
      UnlockRwMutexShared(lock);
    }
  }
}

void BM_StdSharedMutexMixed(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    // The same one-in-ten pattern as BM_RwMutexMixed; change both together or the pair stops being
    // comparable.
    if (++i % 10 == 0) {
      std::unique_lock guard(std_shared_mutex);
      benchmark::DoNotOptimize(++std_shared_value.value);
    } else {
      std::shared_lock guard(std_shared_mutex);
      benchmark::DoNotOptimize(std_shared_value.value);
    }
  }
}

void Contention(benchmark::internal::Benchmark* benchmark) {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 keeps the thread
  // count valid and contended.
  const int all = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // Wall-clock time, because a thread asleep on a lock uses no CPU time while a spinning one does.
  benchmark->Threads(1)->Threads(2)->Threads(all)->UseRealTime();
}

BENCHMARK(BM_SpinLock)->Apply(Contention);
BENCHMARK(BM_StdMutex)->Apply(Contention);
BENCHMARK(BM_RwMutexShared)->Apply(Contention);
BENCHMARK(BM_StdSharedMutexShared)->Apply(Contention);
BENCHMARK(BM_RwMutexExclusive)->Apply(Contention);
BENCHMARK(BM_StdSharedMutexExclusive)->Apply(Contention);
BENCHMARK(BM_RwMutexMixed)->Apply(Contention);
BENCHMARK(BM_StdSharedMutexMixed)->Apply(Contention);

}  // namespace

// Each pair names the plug-in's lock first and its standard counterpart second. The strings have
// to equal the function names registered above.
TARVO_BENCHMARK_MAIN({"BM_SpinLock", "BM_StdMutex"},
                     {"BM_RwMutexShared", "BM_StdSharedMutexShared"},
                     {"BM_RwMutexExclusive", "BM_StdSharedMutexExclusive"},
                     {"BM_RwMutexMixed", "BM_StdSharedMutexMixed"});
