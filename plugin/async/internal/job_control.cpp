/*
 * Runs an action for a client and settles the race between Perform returning, the action's
 * Completed and a Cancel, which may come from different threads. Each moves one atomic state by
 * compare-and-swap and rereads it after losing. A result that arrives too early is parked in
 * result_, and the call that later finds the run complete takes it to FinishRun, which hands the
 * error to the client's handler. A cancel that comes between runs, or that a run completed without
 * honouring, stays scheduled and ends the next Perform before its action starts.
 */
#include "plugin/async/internal/job_control.h"

#include <thread>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/operation_description.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/message_format.h"

namespace Async {

// One bit for each pair of target and source state: 11 * 11 = 121 bits, which fit in the 128 here.
// Adding a state changes the row width, so the table and kStateCount must change together.
const uint8_t kJobControlTransitions[16] = {0x00, 0x0c, 0x40, 0x00, 0x62, 0x8d, 0x14, 0x06,
                                            0x20, 0x00, 0x08, 0x02, 0x00, 0xc8, 0xaf, 0x00};

namespace {

constexpr uint64_t kSiteConstant = 0x2B8E5D14C7A90F36;
constexpr const char* kSource = "job_control";
constexpr uint32_t kStateCount = 11;
constexpr int32_t kFailureTraceLevel = 4;

constexpr const char* kSecondPerform = "!\"State logic broken. Second Perform() called.\"";
constexpr const char* kSecondPerformMaybe = "!\"State logic broken. Second Perform() called?\"";
constexpr const char* kSecondCompleted = "!\"State logic broken. Second Completed() called.\"";
constexpr const char* kSecondCompletedMaybe = "!\"State logic broken. Second Completed() called?\"";
constexpr const char* kSyncPoint = "syncPoint && \"State logic broken.\"";

std::atomic<uint32_t> serial_counter{0};

void Assert(const char* expression, int32_t line) { SafeAssertFailed(expression, kSource, line); }

// The two places where a control calls client code describe what escapes them.
class ControlExceptionDescription : public OperationDescription {
 public:
  ControlExceptionDescription(uint32_t operation, const char* function)
      : operation_(operation), function_(function) {}

  // Keeps the caught error as the cause, so its codes can still be found through the chain.
  Common::Error DescribeException(const Common::Error& cause) override {
    Common::Error error = Make(kExceptionErrorCode, kMsgAsyncException, nullptr);
    return SetErrorCause(error, cause);
  }
  Common::Error DescribeStdException(const std::exception& exception) override {
    return Make(kStdExceptionErrorCode, kMsgAsyncStdException, exception.what());
  }
  Common::Error DescribeUnknownException() override {
    return Make(kUnknownExceptionErrorCode, kMsgAsyncUnknownException, nullptr);
  }

 private:
  Common::Error Make(uint32_t code, uint32_t message, const char* what) {
    const std::u16string operation(GetMessageText(operation_));
    const std::u16string text =
        what == nullptr ? FormatMessageText(GetMessageText(message), {operation})
                        : FormatMessageText(GetMessageText(message), {operation, Utf8Text(what)});
    return InitTraceLevelError(TARVO_ERROR_SITE_AT(kSiteConstant, function_, 600), code,
                               text.c_str());
  }
  static std::u16string Utf8Text(const char* text);

  const uint32_t operation_;
  const char* const function_;
};

}  // namespace
}  // namespace Async

#include "plugin/foundation/errors/utf8.h"

namespace Async {
namespace {
std::u16string ControlExceptionDescription::Utf8Text(const char* text) {
  return Utf8ToUtf16String(text);
}
}  // namespace

// The result starts as the invalid-result error, because an empty error would read as success if a
// run ended without storing one.
JobControl::JobControl()
    : transitions_(kJobControlTransitions),
      serial_(serial_counter.fetch_add(1) + 1),
      result_(GetInvalidResultError()) {}

JobControl::~JobControl() {
  // These are the two states in which no run is active. FinishRun reaches one of them before it
  // calls the handler, which is why the client may destroy the control from there.
  const uint32_t state = GetState();
  if (state != STATE_BEGIN && state != STATE_CANCEL_SCHEDULED_WAIT_ALL) {
    Assert(
        "(state == STATE_BEGIN || state == STATE_CANCEL_SCHEDULED_WAIT_ALL) && \"Premature "
        "JobControl destruction.\"",
        120);
  }
}

bool JobControl::Swap(uint32_t from, uint32_t to) {
  // Going from state 2 to state 3, for example, tests bit 11 * 3 + 2 = 35, which is bit 3 of byte
  // 4. False means either a forbidden step or a state changed by another thread; callers that loop
  // read the state again.
  const uint32_t bit = kStateCount * to + from;
  if ((transitions_[bit / 8] & (1u << (bit % 8))) == 0) return false;
  return state_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// The wait is short, since FinishRun leaves FINISHING before it calls client code.
void JobControl::WaitWhileFinishing() { std::this_thread::yield(); }

void JobControl::Perform(Action& action, ActionHandler& handler, DescriptiveEntity* describer) {
  // Stored before the check for a scheduled cancel, because that path already reports to this
  // handler through FinishRun.
  handler_ = &handler;
  describer_ = describer;
  if (PreventiveCancel()) return;
  std::shared_ptr<Job> job;
  Common::Error failure;
  try {
    // The control passes itself as the handler, so Completed and Cancel may both arrive before
    // this call returns, while the state is still BEGIN.
    job = action.Perform(*this);
  } catch (const Common::Error& error) {
    ControlExceptionDescription description(kMsgAsyncOperationPerform, "Perform");
    failure = description.DescribeException(error);
  }
  if (failure.HasError()) {
    PerformFailed(failure);
    return;
  }
  // Must be set before Performed publishes the new state, since Cancel uses job_ as soon as it
  // sees PERFORMED.
  job_ = std::move(job);
  Performed();
}

// Consumes a cancel scheduled before this Perform: the action is not started, and the handler gets
// a canceled error. The state passes through FINISHING so that FinishRun can return it to BEGIN.
bool JobControl::PreventiveCancel() {
  if (GetState() != STATE_CANCEL_SCHEDULED_WAIT_ALL) return false;
  if (!Swap(STATE_CANCEL_SCHEDULED_WAIT_ALL, STATE_FINISHING)) {
    Assert(kSecondPerform, 160);
    return false;
  }
  FinishRun(MakeCancelError(TARVO_ERROR_SITE_AT(kSiteConstant, "PreventiveCancel", 163)));
  return true;
}

// Called once the action has returned normally. Either the run is still going and the state
// records that, or a completion or cancel came first and its remaining work is done here.
void JobControl::Performed() {
  for (;;) {
    switch (const uint32_t state = GetState()) {
      case STATE_BEGIN:
        if (Swap(state, STATE_PERFORMED)) return;
        break;
      case STATE_COMPLETED_EARLY:
        // The result is copied because FinishRun resets result_ before it passes the error on.
        if (Swap(state, STATE_FINISHING)) return FinishRun(Common::Error(result_));
        break;
      case STATE_CANCEL_SCHEDULED_WAIT_ALL:
        if (job_) {
          // The loop goes round again after the job's Cancel. A completion that arrives during
          // that call only parks its result, and this thread then finishes the run, so job_ is not
          // taken away while its Cancel is running.
          if (Swap(state, STATE_CANCELLING_AFTER_PERFORM)) job_->Cancel();
        } else if (Swap(state, STATE_CANCELLED_WAIT_COMPLETION)) {
          return;
        }
        break;
      case STATE_CANCEL_SCHEDULED_COMPLETED:
        // The action completed before the cancel could reach a job, so the cancel stays scheduled
        // for the next Perform while this run reports its own result.
        if (!Swap(state, STATE_CANCEL_SCHEDULED_WAIT_ALL)) return Assert(kSyncPoint, 270);
        return FinishRun(Common::Error(result_));
      case STATE_CANCELLING_AFTER_PERFORM:
        if (Swap(state, STATE_CANCELLED_WAIT_COMPLETION)) return;
        break;
      case STATE_COMPLETED_WHILE_CANCELLING_AFTER_PERFORM: {
        const uint32_t next = ChainHasCode(result_, kCanceledErrorCode)
                                  ? STATE_FINISHING
                                  : STATE_CANCEL_SCHEDULED_WAIT_ALL;
        if (!Swap(state, next)) return Assert(kSyncPoint, 293);
        return FinishRun(Common::Error(result_));
      }
      case STATE_FINISHING:
        WaitWhileFinishing();
        break;
      default:  // 1, 4, 8, 9
        return Assert(kSecondPerform, 240);
    }
  }
}

void JobControl::PerformFailed(const Common::Error& error) {
  TraceError(kFailureTraceLevel, error);
  // The thrown error replaces a result that an early Completed may have parked.
  result_ = error;
  for (;;) {
    switch (const uint32_t state = GetState()) {
      case STATE_BEGIN:
      case STATE_COMPLETED_EARLY:
      case STATE_CANCEL_SCHEDULED_WAIT_ALL:
        // Passing through FINISHING uses up a scheduled cancel along with the failed run, so it
        // does not carry over to the next one.
        if (Swap(state, STATE_FINISHING)) return FinishRun(Common::Error(result_));
        break;
      case STATE_CANCEL_SCHEDULED_COMPLETED:
      case STATE_COMPLETED_WHILE_CANCELLING_AFTER_PERFORM:
        if (!Swap(state, STATE_FINISHING)) return Assert(kSyncPoint, 380);
        return FinishRun(Common::Error(result_));
      case STATE_CANCELLING_AFTER_PERFORM:
        // Only Performed enters this state, and it is not called for a run whose action threw.
        return Assert(kSecondPerformMaybe, 410);
      case STATE_FINISHING:
        WaitWhileFinishing();
        break;
      default:  // 1, 4, 8, 9
        return Assert(kSecondPerform, 360);
    }
  }
}

void JobControl::Completed(const Common::Error& error) {
  Common::Error result = error;
  if (error.HasError() && describer_ != nullptr) {
    try {
      // The description becomes the outer error and the original its cause, so a canceled code
      // stays visible to ChainHasCode. If Describe throws a Common::Error, the original is kept
      // alone.
      result = MakeDescriptionError(describer_->Describe());
      SetErrorCause(result, error);
    } catch (const Common::Error&) {
      result = error;
    }
  }
  for (;;) {
    switch (const uint32_t state = GetState()) {
      case STATE_BEGIN:
        // Written before the swap, so that the thread which later sees COMPLETED_EARLY also sees
        // the result.
        result_ = result;
        if (Swap(state, STATE_COMPLETED_EARLY)) return;
        break;
      case STATE_PERFORMED:
        if (Swap(state, STATE_FINISHING)) return FinishRun(error);
        break;
      case STATE_CANCEL_SCHEDULED_WAIT_ALL:
        result_ = result;
        if (Swap(state, STATE_CANCEL_SCHEDULED_COMPLETED)) return;
        break;
      case STATE_CANCELLED_WAIT_COMPLETION: {
        result_ = result;
        // A result with 0xf90002 in its chain shows that the cancel took effect, and the control
        // returns to BEGIN. With success or another error the cancel stays scheduled, and the next
        // Perform ends at once as canceled.
        const uint32_t next = ChainHasCode(result_, kCanceledErrorCode)
                                  ? STATE_FINISHING
                                  : STATE_CANCEL_SCHEDULED_WAIT_ALL;
        if (!Swap(state, next)) return Assert(kSyncPoint, 498);
        return FinishRun(Common::Error(result_));
      }
      case STATE_CANCELLING_AFTER_PERFORM:
        result_ = result;
        if (Swap(state, STATE_COMPLETED_WHILE_CANCELLING_AFTER_PERFORM)) return;
        break;
      case STATE_CANCELLING:
        result_ = result;
        if (Swap(state, STATE_COMPLETED_WHILE_CANCELLING)) return;
        break;
      case STATE_COMPLETED_WHILE_CANCELLING:
        return Assert(kSecondCompletedMaybe, 520);
      case STATE_FINISHING:
        WaitWhileFinishing();
        break;
      default:  // 2, 5, 7
        return Assert(kSecondCompleted, 470);
    }
  }
}

void JobControl::Cancel() {
  for (;;) {
    switch (const uint32_t state = GetState()) {
      case STATE_BEGIN:
        // BEGIN covers both an idle control and one whose action is still being performed.
        // PreventiveCancel picks the cancel up in the first case, Performed in the second.
        if (Swap(state, STATE_CANCEL_SCHEDULED_WAIT_ALL)) return;
        break;
      case STATE_PERFORMED:
        // Without a job there is nothing to call, yet the state still moves on. The next turn of
        // the loop waits for completion or finishes a run that completed meanwhile.
        if (Swap(state, STATE_CANCELLING) && job_) job_->Cancel();
        break;
      case STATE_COMPLETED_EARLY:
        if (Swap(state, STATE_CANCEL_SCHEDULED_COMPLETED)) return;
        break;
      case STATE_CANCELLING:
        if (Swap(state, STATE_CANCELLED_WAIT_COMPLETION)) return;
        break;
      case STATE_COMPLETED_WHILE_CANCELLING: {
        const uint32_t next = ChainHasCode(result_, kCanceledErrorCode)
                                  ? STATE_FINISHING
                                  : STATE_CANCEL_SCHEDULED_WAIT_ALL;
        if (Swap(state, next)) return FinishRun(Common::Error(result_));
        break;
      }
      case STATE_FINISHING:
        // This run can no longer be stopped, so the cancel is left for the next one; FinishRun
        // accepts finding this state.
        if (Swap(state, STATE_CANCEL_SCHEDULED_WAIT_ALL)) return;
        break;
      default:  // 3 to 7: a cancel is already under way
        return;
    }
  }
}

void JobControl::FinishRun(const Common::Error& error) {
  // Everything of the run is taken before the state leaves FINISHING: a new Perform may start on
  // another thread right after, and the client may destroy the control inside Completed.
  ActionHandler* handler = handler_;
  handler_ = nullptr;
  // The local reference keeps the job until the handler has returned.
  std::shared_ptr<Job> job = std::move(job_);
  result_ = GetInvalidResultError();
  uint32_t expected = STATE_FINISHING;
  // A failed exchange is normal when a cancel is scheduled: expected then holds that state, which
  // must survive for the next Perform.
  if (!state_.compare_exchange_strong(expected, STATE_BEGIN, std::memory_order_acq_rel) &&
      expected != STATE_CANCEL_SCHEDULED_WAIT_ALL) {
    Assert("State() == STATE_CANCEL_SCHEDULED_WAIT_ALL && \"State logic broken.\"", 560);
  }
  // Perform stores the address of a reference, so null means that the handler was already taken.
  if (handler == nullptr) {
    TraceError(kFailureTraceLevel,
               InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "FinishRun", 575),
                                    kUnhandledErrorCode, GetMessageText(kMsgAsyncNullHandler)));
    return;
  }
  try {
    // From here on only locals are used, in the catch block too, because the control may no longer
    // exist.
    handler->Completed(error);
  } catch (const Common::Error& caught) {
    ControlExceptionDescription description(kMsgAsyncOperationFinalizeRun, "Finalize run");
    TraceError(kFailureTraceLevel, description.DescribeException(caught));
  }
}

}  // namespace Async
