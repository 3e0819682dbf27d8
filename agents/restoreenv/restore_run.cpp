#include "agents/restoreenv/restore_run.h"

#include <fmt/format.h>

#include <csignal>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/signals.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/restoreenv/mount_namespace.h"
#include "agents/restoreenv/run_record.h"
#include "agents/restoreenv/working_area.h"

namespace agent::restoreenv {

using base::Error;

namespace {

// What the frame's signal handler (on the watcher thread) and the walk (on the main thread) share.
struct SignalState {
  std::mutex mu;
  std::string waiting_for;  // the step of the SignalWaitsFor that lives
  int signo = 0;            // the first signal during the walk
  std::string waited_for;   // the step it came during
  bool walk_over = false;
};

SignalState& Signals() {
  static SignalState state;
  return state;
}

std::string SignalName(int signo) {
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signo);
}

void OnSignal(int signo) {
  SignalState& state = Signals();
  const std::lock_guard lock(state.mu);
  if (state.walk_over) {
    base::LogWarn("Received {}; the restore's steps are over: it finishes its clean-up",
                  SignalName(signo));
    return;
  }
  if (state.signo == 0) {
    state.signo = signo;
    state.waited_for = state.waiting_for;
  }
  if (state.waiting_for.empty()) {
    base::LogWarn("Received {}; the restore is stopping", SignalName(signo));
  } else {
    base::LogWarn(
        "Received {}; the restore stops once it has finished {}, which must not stop "
        "half-way",
        SignalName(signo), state.waiting_for);
  }
}

// The text's lines (a list of errors puts one a line, "* " first) as one line of a log.
std::string OneLine(std::string_view text) {
  std::string out;
  for (std::string_view line : base::Lines(text)) {
    line = base::TrimSpace(line);
    if (line.starts_with("* ")) line.remove_prefix(2);
    if (line.empty()) continue;
    if (!out.empty()) out += out.ends_with(':') ? " " : "; ";
    out += line;
  }
  return out;
}

}  // namespace

SignalWaitsFor::SignalWaitsFor(std::string what) {
  const std::lock_guard lock(Signals().mu);
  Signals().waiting_for = std::move(what);
}

SignalWaitsFor::~SignalWaitsFor() {
  const std::lock_guard lock(Signals().mu);
  Signals().waiting_for.clear();
}

std::string InterruptedRunText(int signo, const Error& run_err, const Error& clean_err) {
  const std::string cleaned =
      clean_err ? "but its clean-up failed (" + OneLine(clean_err.Message()) + ")"
                : "and cleaned up (its private database server, mounts and working area)";
  return fmt::format(
      "restore interrupted by {}: it stopped at its next step {}; what it restored by then stays "
      "restored, the rest is not: run the same restore again to restore all of it. Where it "
      "stopped: {}",
      SignalName(signo), cleaned, OneLine(run_err.Message()));
}

RunScope::RunScope(const base::ContextPtr& parent) {
  auto [ctx, stop] = base::NotifyContext(parent);
  ctx_ = std::move(ctx);
  stop_ = std::move(stop);
  tools_.emplace(ctx_, base::Clock::duration::zero());
}

RunScope::~RunScope() {
  tools_.reset();
  stop_();
}

Error CheckMountPoint(const std::string& mount_point) {
  const auto text = [&](std::string_view reason) {
    return fmt::format("invalid mount point {}: {}", base::Quote(mount_point), reason);
  };
  if (mount_point.empty()) return base::NewError(text("none given"));
  if (!mount_point.starts_with('/')) return base::NewError(text("not an absolute path"));
  if (base::CleanPath(mount_point) == "/") return base::NewError(text("the host's root directory"));
  auto mounted = base::IsMountPoint(mount_point);
  if (!mounted) return base::WrapWithText(mounted.error(), text(mounted.error().Message()));
  if (!*mounted) return base::NewError(text("not a mount point"));
  return {};
}

Error RunRestoreFrame(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory,
                      const core::RecoveryArgs& args, std::int64_t event_code, base::WaitGroup& wg,
                      const RestoreConfigBase& config, core::DbConfig* host_db,
                      const std::function<Error(ovra::EventLogger&, RunRecord&)>& walk) {
  {
    const std::lock_guard lock(Signals().mu);
    Signals().signo = 0;
    Signals().walk_over = false;
  }
  // Held for the whole frame: without a handler, a signal would end the process as its default
  // action does, leaving the private server, the mounts and the working area behind.
  const base::SignalHandlerId caught = base::OnTerminationSignal(&OnSignal);
  base::ScopeExit release_signals([caught] { base::RemoveSignalHandler(caught); });
  // Before any mount or server: what the run mounts ends with it, even killed.
  if (Error err = EnterPrivateMountNamespace()) {
    return base::Wrap(err, "private mount namespace failed");
  }
  auto events = logger_factory(fs, args.EventLogPath);
  if (!events) return events.error();
  base::ScopeExit close_events([&] { ovra::CloseEvents(**events); });

  int interrupted_by = 0;
  std::string waited_for;
  Error run_err;
  Error clean_err;
  Error framed = (*events)->Wrap(kRestoreCategory, "restore", event_code, [&]() -> Error {
    base::ScopeExit close_host([&] {
      if (host_db != nullptr) host_db->Close();
    });
    auto record = RunRecord::Open(fs, config);
    if (!record) return base::Wrap(record.error(), "restore record failed");
    run_err = walk(**events, **record);
    // A Ctrl-C that ended a child the failed step waited for came to the run as well.
    if (run_err) base::DispatchPendingSignals();
    {
      const std::lock_guard lock(Signals().mu);
      Signals().walk_over = true;
      interrupted_by = Signals().signo;
      waited_for = Signals().waited_for;
    }
    wg.Wait();
    clean_err = RestoreCleanUp(fs, config.MountPoint, config.SharedDir, config.RestoreDir,
                               (*record)->OthersLive());
    Error joined = base::Join({run_err, clean_err});
    if (joined) return base::WrapWithText(joined, "restore failed with " + joined.Message());
    return {};
  });
  if (interrupted_by == 0) return framed;
  if (run_err) {
    return base::MarkInterrupted(
        base::WrapWithText(framed, InterruptedRunText(interrupted_by, run_err, clean_err)),
        interrupted_by);
  }
  // No step after the signal stopped for it: what the walk reports done is done.
  base::LogWarn("{} came, but the restore's steps finished: {}", SignalName(interrupted_by),
                waited_for.empty() ? "none of those after it stops for a signal"
                                   : "it waited for " + waited_for + ", and no step was left");
  return framed;
}

}  // namespace agent::restoreenv
