#pragma once
// WaitGroup counts outstanding background work; Wait blocks until the count is back to zero.
// Go starts a counted thread. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace agent::base {

class WaitGroup {
 public:
  void Add(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }
  // Runs `fn` on a new detached thread counted by this group.
  void Go(std::function<void()> fn) {
    Add(1);
    std::thread([this, fn = std::move(fn)] {
      fn();
      Done();
    }).detach();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace agent::base
