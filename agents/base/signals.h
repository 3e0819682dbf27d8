#pragma once
// Process signals as events: SIGINT and SIGTERM are blocked in every thread and taken by one
// watcher thread, which hands them to the registered handlers (or, with none registered, ends the
// process as the signal's default action would). SIGPIPE is ignored, so writing to a closed pipe
// is an EPIPE error instead of death.
//
// Call InstallSignalHandling at the start of main, before any other thread starts: threads
// inherit the blocked mask from their creator. Children started with exec inherit the mask and
// the ignored SIGPIPE too, so the process starter (agents/exec) gives each child an empty mask and
// the default actions before its exec. A program whose first steps are short and must not wait
// for a thread's start calls DeferSignalHandling there instead, and
// InstallSignalHandling after them: a signal that came in between stays pending until then and
// is handled as it would have been on arrival, by the handlers registered by then.
//
//   InstallSignalHandling();
//   auto [ctx, stop] = NotifyContext(Context::Background());  // done on SIGINT or SIGTERM
//   Error err = RunRestore(ctx, opts);
//   stop();

#include <cstdint>
#include <functional>
#include <utility>

#include "agents/base/context.h"

namespace agent::base {

// Idempotent; thread-safe. Starts the watcher thread, after handing the signals that arrived
// since DeferSignalHandling to the handlers on the calling thread.
void InstallSignalHandling();

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE, as InstallSignalHandling
// does, but starts no thread. Idempotent; thread-safe.
void DeferSignalHandling();

using SignalHandlerId = std::uint64_t;

// `handler` runs on the watcher thread with the signal number (SIGINT or SIGTERM) for each signal
// that arrives while it is registered, after the handlers registered before it; keep it short.
// A signal still pending when InstallSignalHandling starts the watcher is handed over on the
// thread that calls it.
SignalHandlerId OnTerminationSignal(std::function<void(int signo)> handler);
void RemoveSignalHandler(SignalHandlerId id);

// Hands the termination signals sent to the process that the watcher has not taken yet to the
// handlers, on the calling thread (which has them blocked, as every thread does). A Ctrl-C reaches
// a child in the process group too: a step that failed because the child died of it can end
// before the watcher thread has run, and asks here before it takes the failure for the cause.
void DispatchPendingSignals();

// A child of `parent` that is cancelled when SIGINT or SIGTERM arrives, its Err() then
// kCanceled's text carrying InterruptedBy. The returned function cancels it and stops listening;
// call it when the work is over.
std::pair<ContextPtr, CancelFunc> NotifyContext(const ContextPtr& parent);

// The payload of the error of a run that SIGINT or SIGTERM stopped: the program entry ends with
// 128 + signo (130, 143), as shells and service managers expect of a command a signal ended.
struct InterruptedBy {
  int signo = 0;
};

// `err` with its text, marked as stopped by `signo`; empty stays empty.
Error MarkInterrupted(const Error& err, int signo);

// Runs `run` with a NotifyContext child of `parent`, listening until it returns. A failure after
// a signal has cancelled that context, or while one waits for the watcher (a child the same
// Ctrl-C ended), comes back marked with the signal, whatever its causes.
Error RunUntilSignal(const ContextPtr& parent,
                     const std::function<Error(const ContextPtr& ctx)>& run);

}  // namespace agent::base
