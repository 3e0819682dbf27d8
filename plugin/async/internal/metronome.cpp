/*
 * Completes waiters in batches, using one thread for each period. A job enters newest_, moves to
 * next_ at the following wake-up and is ticked at the one after that. Callers and the loop share
 * the two lists under lock_, while the handlers are called outside it. On shutdown the loop
 * cancels whatever is still queued before its thread ends.
 */
#include "plugin/async/internal/metronome.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "plugin/async/internal/async_errors.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/thread.h"

namespace Async::Detail {

class TwoPhaseMetronome : public Metronome {
 public:
  class WaitTickJob : public BaseJob {
   public:
    explicit WaitTickJob(ActionHandler& handler) : handler_(&handler) {}
    void Cancel() override {
      // The exchange lets one caller take the handler. A later Tick or Cancel finds null and does
      // nothing, so the handler hears one result at most.
      if (ActionHandler* handler = handler_.exchange(nullptr))
        handler->Completed(GetCanceledError());
    }
    void Tick() {
      if (ActionHandler* handler = handler_.exchange(nullptr)) handler->Completed(Common::Error());
    }

   private:
    std::atomic<ActionHandler*> handler_;
  };

  explicit TwoPhaseMetronome(int32_t period) : period_(period) {
    InitEvent(wake_, false, false);
    // Started last, because Loop uses wake_, lock_ and the lists at once.
    thread_ = std::make_unique<Common::Thread>(TickLoop, this);
  }
  ~TwoPhaseMetronome() override {
    stopping_.store(true);
    // The flag is set before the event, and the event is destroyed only after the thread has
    // ended, since Loop waits on it.
    SetEvent(wake_);
    thread_->Wait();
    thread_.reset();
    DestroyEvent(wake_);
  }

  std::shared_ptr<Job> WaitForTick(ActionHandler& handler) override {
    auto job = std::make_shared<WaitTickJob>(handler);
    std::lock_guard guard(lock_);
    newest_.push_back(job);
    return job;
  }

 private:
  using Jobs = std::vector<std::shared_ptr<WaitTickJob>>;

  static std::int32_t TickLoop(void* raw) {
    auto* metronome = static_cast<TwoPhaseMetronome*>(raw);
    metronome->Loop();
    return 0;
  }

  void Loop() {
    Jobs due;
    while (!stopping_.load()) {
      if (WaitEvent(wake_, static_cast<uint32_t>(period_)) || stopping_.load()) break;
      {
        // Due <- next <- newest <- the emptied due list (its storage is reused).
        std::lock_guard guard(lock_);
        // With period 100, a job queued at 30 moves to next_ at about 100 and is due at about 200.
        due.swap(next_);
        next_.swap(newest_);
      }
      // The lock is free here, so a handler may call WaitForTick again.
      for (const auto& job : due) job->Tick();
      due.clear();
    }
    Jobs pending;
    {
      std::lock_guard guard(lock_);
      pending.swap(next_);
      pending.insert(pending.end(), newest_.begin(), newest_.end());
      newest_.clear();
    }
    for (const auto& job : due) job->Cancel();
    for (const auto& job : pending) job->Cancel();
  }

  const int32_t period_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Common::Thread> thread_;
  Event wake_;
  Mutex lock_;
  Jobs next_;    // guarded by lock_
  Jobs newest_;  // guarded by lock_
};

TwoPhaseMetronomeProvider::TwoPhaseMetronomeProvider() = default;

TwoPhaseMetronomeProvider::~TwoPhaseMetronomeProvider() {
  // Outlives the guard, so the metronomes' threads are waited for without holding lock_.
  std::map<int32_t, std::shared_ptr<TwoPhaseMetronome>> metronomes;
  {
    std::lock_guard guard(lock_);
    metronomes.swap(metronomes_);
  }
}

Metronome& TwoPhaseMetronomeProvider::GetMetronome(int32_t period_milliseconds) {
  std::lock_guard guard(lock_);
  // A new period gets a null entry, filled on the next line. Entries are not removed before the
  // destructor, so the returned reference stays valid until then.
  std::shared_ptr<TwoPhaseMetronome>& metronome = metronomes_[period_milliseconds];
  if (!metronome) metronome = std::make_shared<TwoPhaseMetronome>(period_milliseconds);
  return *metronome;
}

}  // namespace Async::Detail
