/*
 * Run offers one function to a helper thread and runs the other on the caller. It posts the task
 * by setting `state_` to posted; whichever side then swaps that value away owns the task, so it
 * cannot run twice. A task the helper took passes through taken and done before Settle makes the
 * state idle again. Calls to Run must not overlap, since `task_` and `failure_` hold one task's
 * data.
 */
#include "plugin/file/cache/internal/paired_runner.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "plugin/foundation/threads/core_thread_pool.h"

namespace AppBackup {
namespace {

// Yields of the processor a side polls for before it sleeps: a little longer than a reader takes
// between two large reads, shorter than a task.
constexpr int kPollRounds = 200;

template <typename Ready>
bool Poll(Ready ready) {
  for (int round = 0; round < kPollRounds; ++round) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

}  // namespace

int PairedRunner::UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

PairedRunner::PairedRunner()
    : thread_(Common::CreateThread(&ServeThread, this, Common::kNormalPriority)) {}

std::int32_t PairedRunner::ServeThread(void* runner) {
  static_cast<PairedRunner*>(runner)->Serve();
  return 0;
}

PairedRunner::~PairedRunner() {
  {
    std::lock_guard guard(lock_);
    ending_ = true;
  }
  posted_.notify_one();
  thread_->Wait();
}

void PairedRunner::Run(const std::function<void()>& mine, const std::function<void()>& theirs) {
  task_ = &theirs;
  failure_ = nullptr;
  state_.store(kPosted, std::memory_order_release);
  bool wake = false;
  {
    // Serve sets `thread_sleeping_` and then checks `state_` under this lock, so either it sees
    // the posted task or Run sees it sleeping, and no wake-up is lost.
    std::lock_guard guard(lock_);
    wake = thread_sleeping_;
  }
  if (wake) posted_.notify_one();
  try {
    mine();
  } catch (...) {
    // The helper may still be using `theirs`, which belongs to the caller, so Run settles before
    // it unwinds.
    Settle();  // their task dropped when taken back, its failure dropped when not
    failure_ = nullptr;
    throw;
  }
  if (Settle()) {
    theirs();
  } else if (failure_ != nullptr) {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
}

// True when the caller took the task back unstarted; false once the helper has finished it and
// `failure_` can be read.
bool PairedRunner::Settle() {
  int posted = kPosted;
  if (state_.compare_exchange_strong(posted, kIdle, std::memory_order_acquire)) return true;
  if (!Poll([this] { return state_.load(std::memory_order_acquire) == kDone; })) {
    std::unique_lock lock(lock_);
    caller_sleeping_ = true;
    done_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kDone; });
    caller_sleeping_ = false;
  }
  state_.store(kIdle, std::memory_order_relaxed);
  return false;
}

void PairedRunner::Serve() {
  for (;;) {
    const auto posted = [this] { return state_.load(std::memory_order_acquire) == kPosted; };
    if (!Poll(posted)) {
      std::unique_lock lock(lock_);
      thread_sleeping_ = true;
      posted_.wait(lock, [&] { return ending_ || posted(); });
      thread_sleeping_ = false;
      if (ending_) return;
    }
    int expected = kPosted;
    // Fails when Settle took the task back first; the helper then waits for the next one.
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) continue;
    try {
      (*task_)();
    } catch (...) {
      failure_ = std::current_exception();
    }
    // Stored after `failure_`, so a caller that sees kDone also sees the exception.
    state_.store(kDone, std::memory_order_release);
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      wake = caller_sleeping_;
    }
    if (wake) done_.notify_one();
  }
}

}  // namespace AppBackup
