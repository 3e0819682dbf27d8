/*
 * Hands out a fixed number of descriptor units through a semaphore that serves its waiters by
 * ticket. NewResourceManager reads the limit and counts the open descriptors, using assumed values
 * when either fails, and ComputeDescriptorBudget turns them into the number of units. Lock takes a
 * unit at once or queues until its ticket is at the front and a unit is free; Unlock gives one
 * back and wakes the queue. The end of the context wakes it too, through a callback that holds the
 * shared Units and not the manager.
 */
#include "agents/fscopy/resource_manager.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "agents/base/log.h"
#include "agents/fscopy/file.h"

namespace agent::fscopy {

using base::Error;
using base::Result;

namespace {

constexpr std::uint64_t kFallbackLimit = 4096;
constexpr std::int64_t kAssumedOpen = 100;
constexpr std::int64_t kChurnDivisor = 500;

// The semaphore's state; shared with the context callback, which may outlive the manager.
struct Units {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t available = 0;
  std::deque<std::uint64_t> waiters;  // tickets, first come first served
  std::uint64_t next_ticket = 0;

  // The context ends outside this mutex. Taking it here keeps the notification from falling
  // between a waiter's check of the context and its going to sleep, where it would be lost until
  // the timeout.
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

class ResourceManagerImpl final : public ResourceManager {
 public:
  ResourceManagerImpl(const base::ContextPtr& ctx, std::chrono::nanoseconds timeout,
                      std::int64_t units)
      : ctx_(ctx), timeout_(timeout), units_(std::make_shared<Units>()) {
    units_->available = units;
    ctx_callback_ = ctx_->OnDone([units = units_] { units->Wake(); });
  }
  ~ResourceManagerImpl() override { ctx_->RemoveCallback(ctx_callback_); }

  Error Lock() override {
    if (Error err = ctx_->Err()) return err;
    Units& u = *units_;
    std::unique_lock lock(u.mu);
    // A free unit may be taken directly only when nobody queues. Otherwise a newcomer could
    // overtake a waiter that has been notified but has not run yet.
    if (u.waiters.empty() && u.available > 0) {
      --u.available;
      return {};
    }
    const std::uint64_t ticket = u.next_ticket++;
    u.waiters.push_back(ticket);
    // Fixed once before the wait, so wakeups meant for other waiters do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    const bool got = u.cv.wait_until(lock, deadline, [&] {
      // The queue cannot be empty here, as this waiter's ticket stays in it until the wait is
      // over.
      return ctx_->Done() || (u.waiters.front() == ticket && u.available > 0);
    });
    // Searched for rather than popped, since a waiter that gives up may stand anywhere: if 5 times
    // out in 4, 5, 6, then 4 and 6 keep their order.
    u.waiters.erase(std::find(u.waiters.begin(), u.waiters.end(), ticket));
    Error err;
    // The wait also ends with true when the context is done, so that is checked again and no unit
    // is taken in that case.
    if (got && !ctx_->Done()) {
      --u.available;
    } else {
      err = ctx_->Done() ? ctx_->Err() : base::kDeadlineExceeded;
    }
    // The next in line may be able to go now (a unit left, or this waiter gave up its place).
    if (!u.waiters.empty()) u.cv.notify_all();
    return err;
  }

  void Unlock() override {
    Units& u = *units_;
    std::lock_guard lock(u.mu);
    ++u.available;
    // All are woken because only the front ticket can proceed. Waking a single thread could pick
    // another one, which would go back to sleep and leave the unit unused. Each Unlock must follow
    // a successful Lock, as the count has no upper bound.
    if (!u.waiters.empty()) u.cv.notify_all();
  }

 private:
  base::ContextPtr ctx_;
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<Units> units_;
  std::uint64_t ctx_callback_ = 0;
};

// The listing itself holds a descriptor open, so the result includes that one as well.
Result<std::int64_t> CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return PathError("open", "/proc/self/fd", ErrnoError(errno));
  std::int64_t count = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

DescriptorBudget ComputeDescriptorBudget(std::uint64_t limit, std::int64_t open,
                                         std::int64_t pool_workers) {
  // Signed, so that more open descriptors than the limit give a negative spare. With limit 1024,
  // 24 open and 4 workers the spare is 1000, a five-hundredth of it is 2, the workers raise the
  // reserve to 4, and 996 units remain.
  const std::int64_t spare = static_cast<std::int64_t>(limit) - open;
  const std::int64_t churn = std::max(spare / kChurnDivisor, pool_workers);
  return DescriptorBudget{churn, spare - churn};
}

Result<std::uint64_t> GetOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Wrap(ErrnoError(errno), "failed to get current rlimit");
  }
  return static_cast<std::uint64_t>(lim.rlim_max);
}

Result<std::unique_ptr<ResourceManager>> NewResourceManager(const base::ContextPtr& ctx,
                                                            std::chrono::nanoseconds timeout,
                                                            std::int64_t pool_workers) {
  std::uint64_t limit = kFallbackLimit;
  if (auto got = GetOpenFileLimit(); got) {
    limit = *got;
  } else {
    base::LogDebug("Failed to set the NOFILE limit but continue with {}: {}", kFallbackLimit,
                   got.error().Message());
  }
  // A failed count is not fatal; the budget is then worked out from the assumed number.
  std::int64_t open = kAssumedOpen;
  if (auto counted = CountOpenDescriptors(); counted) {
    open = *counted;
  } else {
    base::LogWarn("Failed to get the number of currently open files, assuming {}: {}", kAssumedOpen,
                  counted.error().Message());
  }
  const DescriptorBudget budget = ComputeDescriptorBudget(limit, open, pool_workers);
  // Zero is refused too, because every Lock on such a manager could only wait until it failed.
  if (budget.available <= 0) {
    return base::NewError("not enough file descriptors available for file system operations");
  }
  base::LogInfo("FD limit: {}, open FDs: {}, churn: {}, available FDs: {}", limit, open,
                budget.churn, budget.available);
  return std::unique_ptr<ResourceManager>(
      std::make_unique<ResourceManagerImpl>(ctx, timeout, budget.available));
}

std::unique_ptr<ResourceManager> TEST_NewResourceManagerWithUnits(const base::ContextPtr& ctx,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::int64_t units) {
  return std::make_unique<ResourceManagerImpl>(ctx, timeout, units);
}

}  // namespace agent::fscopy
