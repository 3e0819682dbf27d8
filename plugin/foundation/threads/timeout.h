#pragma once
// Time-outs: call a function once after a number of milliseconds unless stopped first. All
// time-outs of the process share one monitor thread from the core pool, which exists while any
// time-out exists. A synchronous time-out runs its function on the monitor thread (delaying the
// others while it runs); an asynchronous one runs it on a pool thread of its own. The function
// runs with the time-out's recursive lock held, so StopTimeout and CancelTimeout may be called
// from inside it. An exception escaping the function is traced and goes no further.
//
//   Common::Timeout timeout;
//   Common::MakeTimeout(timeout, OnExpired, &state, 500, /*asynchronous=*/true);
//   ...
//   Common::CancelTimeout(timeout);  // stopped, and any run in progress has finished

#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/thread_accessor.h"

namespace Common {

class TimeoutImpl;
// Shared ownership of one time-out; an armed time-out also holds itself, so dropping the handle
// does not stop it. The last owner stops it and waits for a run in progress.
using Timeout = std::shared_ptr<TimeoutImpl>;

void MakeTimeout(Timeout& handle, ThreadFunction function, void* argument,
                 std::uint32_t milliseconds, bool asynchronous);
// A run that has not begun will not happen; does not wait for a run in progress.
void StopTimeout(Timeout& handle);
// Stops, waits for a run in progress (unless called from that run) and empties the handle.
void CancelTimeout(Timeout& handle);

// The monitor thread, or 0 when no monitor exists. For tests.
pthread_t TEST_GetTimeoutMonitorThread();

}  // namespace Common
