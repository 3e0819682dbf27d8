#pragma once
// The frame both agents' `restore` runs in: the walk runs inside the event "restore"/"restore"
// under the agent's own code; then, on success and failure alike, the run's background tasks are
// waited for, this restore's working area (its archives and dumps included) is cleaned up and the
// host handle is closed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/wait_group.h"
#include "agents/core/config/config_records.h"
#include "agents/core/db/db.h"
#include "agents/exec/command_scope.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/run_record.h"

namespace agent::restoreenv {

inline constexpr char kRestoreCategory[] = "restore";

// The context of a restore's walk: cancelled by SIGINT and SIGTERM and when the object goes.
// While it lives, the tools the walk starts without a context of their own (dumps, loads, panel
// tools) are killed when it ends, so an interrupted restore never waits for them.
class RunScope {
 public:
  explicit RunScope(const base::ContextPtr& parent);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc stop_;
  std::optional<exec::CommandScope> tools_;
};

// Refuses a backup mount point that the working area's set-up and clean-up would turn against
// the host: empty or relative (resolved against the agent's directory), the host's root, or a
// directory that is no mount point. "invalid mount point %q: <reason>".
base::Error CheckMountPoint(const std::string& mount_point);

// Marks a step of the walk that a signal does not cut short (tables being swapped into place):
// while one lives, a SIGINT or SIGTERM is logged as waiting for `what`, and a run that completes
// after such a signal says so. Main thread; one at a time.
class SignalWaitsFor {
 public:
  explicit SignalWaitsFor(std::string what);
  ~SignalWaitsFor();
  SignalWaitsFor(const SignalWaitsFor&) = delete;
  SignalWaitsFor& operator=(const SignalWaitsFor&) = delete;
};

// The words of a run that a signal stopped, on one line: that it was interrupted and by which
// signal, what the run did about it (its clean-up, or how that failed), what is left to do, and
// where it stopped (the walk's error, its lines joined).
std::string InterruptedRunText(int signo, const base::Error& run_err, const base::Error& clean_err);

// Runs `walk` in the frame, with the run's record, which lives as long as the walk. A signal
// that comes once the walk has returned (during the wait for the background tasks and the
// clean-up) is logged and does not end the process. A run that a signal stopped fails with
// InterruptedRunText around the frame's error (the event keeps the frame's own words); one that
// finished after a signal says why. `host_db`, closed at the end, is null for a run that
// restores nothing.
base::Error RunRestoreFrame(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory,
                            const core::RecoveryArgs& args, std::int64_t event_code,
                            base::WaitGroup& wg, const RestoreConfigBase& config,
                            core::DbConfig* host_db,
                            const std::function<base::Error(ovra::EventLogger&, RunRecord&)>& walk);

}  // namespace agent::restoreenv
