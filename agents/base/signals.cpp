/*
 * Keeps SIGINT and SIGTERM blocked so that they stay pending until the watcher's sigwait or a
 * caller's poll takes them. Both paths end in Dispatch, which runs the registered handlers or,
 * with none, ends the process. NotifyContext registers a handler that cancels a context, and
 * RunUntilSignal uses that to mark a failed run. Blocking must come before the watcher starts,
 * since the thread inherits its mask.
 */
#include "agents/base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace agent::base {
namespace {

struct Registry {
  std::mutex mu;
  SignalHandlerId next_id = 1;
  std::map<SignalHandlerId, std::function<void(int)>> handlers;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // the watcher thread outlives static destruction
  return *registry;
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The order matters: with the signal still blocked, raise would only leave it pending, and with
// the default action not yet restored it might not end the process.
[[noreturn]] void DieBySignal(int signo) {
  ::signal(signo, SIG_DFL);
  const sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // not reached: the default action ends the process
}

void Dispatch(int signo) {
  std::vector<std::function<void(int)>> handlers;
  {
    // Handlers are copied under the lock and run without it, so one may add or remove handlers
    // without deadlock. One removed after the copy can still run once.
    std::lock_guard lock(GetRegistry().mu);
    for (const auto& [id, handler] : GetRegistry().handlers) handlers.push_back(handler);
  }
  if (handlers.empty()) DieBySignal(signo);
  for (const auto& handler : handlers) handler(signo);
}

void WatchSignals() {
  const sigset_t set = TerminationSet();
  for (;;) {
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) continue;
    Dispatch(signo);
  }
}

// The signals that came while no watcher ran, each as the watcher would have taken it.
void DispatchPending() {
  const sigset_t set = TerminationSet();
  // A zero timeout makes sigtimedwait a poll: it takes a pending signal or fails at once.
  const timespec now{0, 0};
  for (;;) {
    const int signo = ::sigtimedwait(&set, nullptr, &now);
    if (signo > 0) {
      Dispatch(signo);
    } else if (errno != EINTR) {
      return;  // EAGAIN: none left
    }
  }
}

}  // namespace

void DeferSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  const sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallSignalHandling() {
  DeferSignalHandling();
  static std::once_flag once;
  std::call_once(once, [] {
    DispatchPending();
    std::thread(WatchSignals).detach();
  });
}

SignalHandlerId OnTerminationSignal(std::function<void(int signo)> handler) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  // Ids grow and the map is ordered by id, which is what makes handlers run in the order they
  // registered.
  const SignalHandlerId id = r.next_id++;
  r.handlers.emplace(id, std::move(handler));
  return id;
}

void DispatchPendingSignals() { DispatchPending(); }

void RemoveSignalHandler(SignalHandlerId id) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  r.handlers.erase(id);
}

std::pair<ContextPtr, CancelFunc> NotifyContext(const ContextPtr& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  const SignalHandlerId id = OnTerminationSignal([cancel = cancel](int signo) {
    cancel(WithPayload(kCanceled.Message(), InterruptedBy{signo}, {kCanceled}));
  });
  CancelFunc stop = [id, cancel = cancel] {
    RemoveSignalHandler(id);
    cancel(Error());
  };
  return {ctx, stop};
}

Error MarkInterrupted(const Error& err, int signo) {
  if (!err) return err;
  return WithPayload(err.Message(), InterruptedBy{signo}, {err});
}

Error RunUntilSignal(const ContextPtr& parent,
                     const std::function<Error(const ContextPtr& ctx)>& run) {
  auto [ctx, stop] = NotifyContext(parent);
  Error err = run(ctx);
  // A failure may be a child's that the same Ctrl-C ended, before the watcher handed it over.
  if (err) DispatchPendingSignals();
  const InterruptedBy* signal = As<InterruptedBy>(ctx->Err());
  // The number is copied before stop() cancels the context, so it tells only of a signal that came
  // during the run.
  const int signo = signal != nullptr ? signal->signo : 0;
  stop();
  // An error that already carries a mark, as from a nested run, keeps its own.
  if (signo == 0 || As<InterruptedBy>(err) != nullptr) return err;
  return MarkInterrupted(err, signo);
}

}  // namespace agent::base
