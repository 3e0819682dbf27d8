#pragma once
// Contexts carry cancellation, a deadline and request-scoped values across a command's work, in
// the manner of Go's context package. A context is shared (ContextPtr) and thread-safe; it is
// done once it or any ancestor is cancelled or its deadline passes, and then stays done.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(3));
//   while (!ctx->Done()) { ... ctx->WaitFor(100ms); }
//   if (auto err = ctx->Err()) return Wrap(err, "wait for socket failed");

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/error.h"

namespace agent::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;
// Cancels the context it came with (and its descendants); safe to call more than once.
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never done, no deadline, no values.
  static ContextPtr Background();

  bool Done() const;
  // Empty while live; kCanceled, kDeadlineExceeded or the cause given to CancelWithCause.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `timeout` has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;

  // Runs `fn` once when the context becomes done (at once, on this thread, when it already is).
  // Returns an id for RemoveCallback. `fn` runs on the cancelling thread: keep it short.
  std::uint64_t OnDone(std::function<void()> fn);
  void RemoveCallback(std::uint64_t id);

  Context(ContextPtr parent, std::optional<Clock::time_point> deadline);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  friend ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);
  friend std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(
      const ContextPtr& parent);
  friend class DeadlineTimer;

  void Attach();
  void Cancel(Error cause);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  std::string key_;
  std::any value_;
  bool has_value_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::uint64_t next_callback_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t parent_callback_ = 0;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// Like WithCancel; the function cancels with the given error as Err() (kCanceled when empty).
std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(const ContextPtr& parent);
// Done at `deadline` (or the parent's, if earlier) with kDeadlineExceeded.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);
// A child that carries `value` under `key`; it is done exactly when the parent is.
ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

}  // namespace agent::base
