/*
 * Implements a tree of contexts in which cancellation flows from parent to child. A child owns its
 * parent, while the parent holds only a callback with a weak reference to the child. Cancel
 * records the first error, wakes waiters and runs the callbacks, which cancel the children in
 * turn. Deadlines end in the same Cancel, called from one background thread. The factory functions
 * construct a context first and then call Attach, which needs an existing shared_ptr.
 */
#include "agents/base/context.h"

#include <thread>

namespace agent::base {

// One thread serves every deadline in the process; it holds contexts weakly so an abandoned
// context is freed at once and its entry skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: threads outlive main
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    entries_.emplace(when, std::move(ctx));
    if (!started_) {
      // Guarded by mu_, so only the first Add starts the thread; it then waits for the lock until
      // Add returns.
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The new entry may be due before the one the thread is sleeping for, so it has to look again.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        // Goes back to the top, since the wait may have ended early or an earlier entry may now be
        // first.
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      entries_.erase(first);
      // Cancel runs callbacks, and one that sets a new deadline would call Add and block on this
      // mutex.
      lock.unlock();
      if (ContextPtr ctx = weak.lock()) ctx->Cancel(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time so that begin() is the next one due; a multimap because deadlines can
  // coincide.
  std::multimap<Clock::time_point, std::weak_ptr<Context>> entries_;
  bool started_ = false;
};

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // An id of 0 means that nothing is registered: the context was never attached, or its parent was
  // already done.
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(nullptr, std::nullopt);
  return background;
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return static_cast<bool>(err_); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return static_cast<bool>(err_); });
}

const std::any* Context::Value(const std::string& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // The pointer refers into that ancestor, so it is valid only while the ancestor lives.
    if (c->has_value_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

std::uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const std::uint64_t id = next_callback_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, so `fn` may call back into this context.
  fn();
  return 0;
}

void Context::RemoveCallback(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Context::Attach() {
  if (!parent_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  // A strong reference here would form a cycle with parent_. The raw parent pointer is valid
  // because the locked child owns its parent. If the parent is already done, this cancels the
  // child before Attach returns.
  parent_callback_ = parent_->OnDone([weak, parent = parent_.get()] {
    if (ContextPtr self = weak.lock()) self->Cancel(parent->Err());
  });
}

void Context::Cancel(Error cause) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first cause wins; later calls change nothing and run no callbacks.
    if (err_) return;
    err_ = cause ? std::move(cause) : kCanceled;
    // Taken out under the lock and run after it, because a child's callback calls Err() on this
    // context, which locks mu_ again.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  // An init-capture: clang 14 cannot capture a structured binding.
  return {ctx, [cancel = std::move(cancel_cause)] { cancel(Error()); }};
}

std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(parent, parent->Deadline());
  ctx->Attach();
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak](Error cause) {
            if (ContextPtr c = weak.lock()) c->Cancel(std::move(cause));
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline) {
  const auto parent_deadline = parent->Deadline();
  // With a parent due in 1 h and 2 h asked for, the parent's cancellation arrives first, so no
  // timer entry is needed.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto ctx = std::make_shared<Context>(parent, deadline);
  ctx->Attach();
  if (Clock::now() >= deadline) {
    ctx->Cancel(kDeadlineExceeded);
  } else {
    DeadlineTimer::Instance().Add(deadline, ctx);
  }
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (ContextPtr c = weak.lock()) c->Cancel(kCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value) {
  auto ctx = std::make_shared<Context>(parent, parent->Deadline());
  ctx->key_ = std::move(key);
  ctx->value_ = std::move(value);
  ctx->has_value_ = true;
  ctx->Attach();
  return ctx;
}

}  // namespace agent::base
