// `PairedRunner`: runs two tasks at once, the caller's own on the calling thread and the other on
// a thread the runner keeps, and returns when both are done. The other task goes back to the
// caller when the runner's thread has not begun it by the time the caller's own is done, so a busy
// machine costs no more than doing both on one thread. Between tasks the thread polls for a short
// while before it sleeps, as a wake costs system calls on both sides.
//
// One caller at a time. The thread, from the plug-in's core thread pool, starts with the object
// and ends with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "plugin/foundation/threads/thread_accessor.h"

namespace AppBackup {

class PairedRunner {
 public:
  // False when this process may run on one core only: the second thread would take the caller's
  // turns.
  static bool HasSpareCore() { return UsableCores() > 1; }
  // The processors this process may run on (at least 1).
  static int UsableCores();

  // Throws Common::Error (code 7) when no thread can be had.
  PairedRunner();
  ~PairedRunner();
  PairedRunner(const PairedRunner&) = delete;
  PairedRunner& operator=(const PairedRunner&) = delete;

  // Runs `mine` here and `theirs` on the runner's thread (or here after `mine`); both have ended
  // when it returns or throws. An exception of `mine` is thrown first, then one of `theirs`.
  void Run(const std::function<void()>& mine, const std::function<void()>& theirs);

 private:
  enum State : int { kIdle, kPosted, kTaken, kDone };

  static std::int32_t ServeThread(void* runner);
  void Serve();
  // Waits for the posted task to end on the runner's thread; true instead when it was taken back
  // before the thread began it.
  bool Settle();

  std::atomic<int> state_{kIdle};
  const std::function<void()>* task_ = nullptr;  // set before `state_` becomes kPosted
  std::exception_ptr failure_;                   // set before `state_` becomes kDone
  std::mutex lock_;
  std::condition_variable posted_;
  std::condition_variable done_;
  bool thread_sleeping_ = false;
  bool caller_sleeping_ = false;
  bool ending_ = false;
  std::unique_ptr<Common::ThreadAccessor> thread_;  // last: it starts once everything above is made
};

}  // namespace AppBackup
