// Waiting for at least one full period without a timer per waiter: every waiter of a metronome of
// period P is completed by the metronome's own tick thread after at least P and at most about 2P
// milliseconds, or cancelled. One metronome (and thread) exists per period ever asked for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "plugin/async/internal/job.h"
#include "plugin/foundation/threads/mutex.h"

namespace Async {

class Metronome : public Common::NonCopyable {
 public:
  virtual ~Metronome() = default;
  // The handler hears the empty error at the tick, or the canceled error.
  virtual std::shared_ptr<Job> WaitForTick(ActionHandler& handler) = 0;
};

class MetronomeProvider : public Common::NonCopyable {
 public:
  virtual ~MetronomeProvider() = default;
  // The same period always gives the same metronome.
  virtual Metronome& GetMetronome(int32_t period_milliseconds) = 0;
};

namespace Detail {

class TwoPhaseMetronome;

// Destroying it stops every metronome it made; their pending waiters are cancelled first.
class TwoPhaseMetronomeProvider : public MetronomeProvider {
 public:
  TwoPhaseMetronomeProvider();
  ~TwoPhaseMetronomeProvider() override;
  Metronome& GetMetronome(int32_t period_milliseconds) override;

 private:
  Mutex lock_;
  std::map<int32_t, std::shared_ptr<TwoPhaseMetronome>> metronomes_;
};

}  // namespace Detail

}  // namespace Async
