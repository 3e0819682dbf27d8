// Time-outs of the job framework: completes a handler after a number of milliseconds (on a
// thread of its own, under the environment of the thread that asked), and runs an action against
// a time limit. Each time-out's handler is delivered exactly once, by the timer, Cancel or Stop.
// Stop completes the pending ones with 0xf9000a and blocks until their removals have finished.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/internal/job.h"
#include "plugin/async/thread_environment.h"

namespace Async {

class TimeoutService : public Common::NonCopyable {
 public:
  virtual ~TimeoutService() = default;
  virtual void Stop() = 0;
  // The handler hears the empty error once the time has elapsed.
  virtual std::shared_ptr<Job> Delay(const Common::LineTag& site, uint32_t milliseconds,
                                     ActionHandler& handler) = 0;
  virtual std::unique_ptr<Action> CreateDelayAction(const Common::LineTag& site,
                                                    uint32_t milliseconds) = 0;
  // Whichever ends first, the action or the time (which gives `timeout_error`), is reported
  // once the other has been cancelled and has ended.
  virtual std::shared_ptr<Job> PerformWithTimeout(const Common::LineTag& site, Action& action,
                                                  uint32_t milliseconds,
                                                  const Common::Error& timeout_error,
                                                  ActionHandler& handler) = 0;
};

std::unique_ptr<TimeoutService> CreateTimeoutService(ThreadEnvironmentAccessor& accessor);

namespace Detail {
// Runs both actions; the client hears the result of the first to finish, after the second has
// been cancelled and has finished.
std::shared_ptr<Job> MakeOrJob(Action& first, Action& second, ActionHandler& client);
}  // namespace Detail

}  // namespace Async
