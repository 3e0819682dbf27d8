// `Async::JobControl`: performs one action at a time for a client, forwards cancellation to the
// running job and delivers exactly one completion to the client however the action's return, its
// completion and the client's cancel interleave. Lock-free: the state is one word changed only by
// compare-and-swap, gated by a constant table of permitted transitions. A control is reusable and
// may be destroyed only when idle (or with a cancel pending).
//
// States:
//   0 BEGIN                      no run
//   1 PERFORMED                  the action returned; its completion is awaited
//   2 COMPLETED_EARLY            the completion came before the action returned
//   3 CANCEL_SCHEDULED_WAIT_ALL  a cancel is pending: the next Perform is cancelled before it
//   starts 4 CANCELLED_WAIT_COMPLETION  the cancel went to the job (or there was none); completion
//   awaited 5 CANCEL_SCHEDULED_COMPLETED a cancel is pending and the completion came before the
//   return 6 CANCELLING_AFTER_PERFORM   the returning Perform hands a pending cancel to the job 7
//   COMPLETED_WHILE_CANCELLING_AFTER_PERFORM 8 CANCELLING                 Cancel hands the cancel
//   to the job 9 COMPLETED_WHILE_CANCELLING
//  10 FINISHING                  FinishRun delivers the outcome
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/async/internal/job.h"

namespace Async {

class JobControl : public ActionHandler {
 public:
  enum State : uint32_t {
    STATE_BEGIN = 0,
    STATE_PERFORMED = 1,
    STATE_COMPLETED_EARLY = 2,
    STATE_CANCEL_SCHEDULED_WAIT_ALL = 3,
    STATE_CANCELLED_WAIT_COMPLETION = 4,
    STATE_CANCEL_SCHEDULED_COMPLETED = 5,
    STATE_CANCELLING_AFTER_PERFORM = 6,
    STATE_COMPLETED_WHILE_CANCELLING_AFTER_PERFORM = 7,
    STATE_CANCELLING = 8,
    STATE_COMPLETED_WHILE_CANCELLING = 9,
    STATE_FINISHING = 10,
  };

  JobControl();
  ~JobControl() override;

  // Performs `action` with this control as its handler; `handler` gets the one completion.
  // `describer` (may be null) names completion errors (code 0xf90004). A Common::Error thrown by
  // the action completes the handler with 0xf90006; other exceptions pass through.
  void Perform(Action& action, ActionHandler& handler, DescriptiveEntity* describer);
  void Cancel();
  // The action's completion.
  void Completed(const Common::Error& error) override;

  uint32_t GetState() const { return state_.load(std::memory_order_acquire); }

 private:
  bool PreventiveCancel();
  void Performed();
  void PerformFailed(const Common::Error& error);
  void FinishRun(const Common::Error& error);
  // Compare-and-swap when the table permits the transition.
  bool Swap(uint32_t from, uint32_t to);
  static void WaitWhileFinishing();

  std::atomic<uint32_t> state_{STATE_BEGIN};
  const uint8_t* const transitions_;
  const uint32_t serial_;
  ActionHandler* handler_ = nullptr;
  DescriptiveEntity* describer_ = nullptr;
  Common::Error result_;
  std::shared_ptr<Job> job_;
};

// The permitted transitions of every job control: bit 11 * new + old.
extern const uint8_t kJobControlTransitions[16];

}  // namespace Async
