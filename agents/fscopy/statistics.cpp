/*
 * Counts what a sync run does with directories and files, logs the current figures each period and
 * the totals at the end. The constructor starts a thread that sleeps on a StopSignal and wakes for
 * each period; callers update the counters meanwhile from their own threads. Stop, the destructor
 * or the end of the context raises the signal, upon which the thread logs the totals and ends.
 * Counters that must agree with each other share a mutex, the others are atomics.
 */
#include "agents/fscopy/statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/base/duration.h"
#include "agents/base/log.h"

namespace agent::fscopy {

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the context callback, which may outlive the statistics object.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  // The flag is set under the mutex, so the thread cannot miss it between its check and its sleep.
  // It is never lowered, which makes repeated calls harmless.
  void Raise() {
    std::lock_guard lock(mu);
    raised = true;
    cv.notify_all();
  }
};

class Statistics final : public Statistic {
 public:
  Statistics(const base::ContextPtr& ctx, std::chrono::nanoseconds period)
      : ctx_(ctx), period_(period), start_time_(Clock::now()) {
    done_ = std::make_shared<StopSignal>();
    ctx_callback_ = ctx_->OnDone([signal = done_] { signal->Raise(); });
    // Started last, since Run uses the signal and the counters right away.
    thread_ = std::thread([this] { Run(); });
  }

  ~Statistics() override {
    // The thread works on this object's members, so it has to be joined before they are destroyed.
    Stop();
    ctx_->RemoveCallback(ctx_callback_);
  }

  void OpenDir() override {
    std::lock_guard lock(dirs_mu_);
    ++open_dirs_;
    // The peak is taken under the same lock as the increment; otherwise a close in between could
    // hide it. With 7 opened and 4 closed, the candidate is 3.
    max_open_dirs_ = std::max(max_open_dirs_, open_dirs_ - closed_dirs_);
  }
  void CloseDir() override {
    std::lock_guard lock(dirs_mu_);
    ++closed_dirs_;
  }
  void OpenFile() override {
    std::lock_guard lock(files_mu_);
    ++open_files_;
    max_open_files_ = std::max(max_open_files_, open_files_ - closed_files_);
  }
  void CloseFile() override {
    std::lock_guard lock(files_mu_);
    ++closed_files_;
  }
  // Relaxed order is enough because these totals stand alone and no other data is read on the
  // strength of them.
  void CopiedFile() override { copied_files_.fetch_add(1, std::memory_order_relaxed); }
  void SkippedEntry() override { skipped_entries_.fetch_add(1, std::memory_order_relaxed); }
  void CopiedBytes(std::uint64_t count) override {
    copied_bytes_.fetch_add(count, std::memory_order_relaxed);
  }
  void EnqueueDir() override { queue_dirs_.fetch_add(1); }
  void DequeueDir() override { queue_dirs_.fetch_sub(1); }
  void EnqueueFile() override { queue_files_.fetch_add(1); }
  void DequeueFile() override { queue_files_.fetch_sub(1); }
  void SetDepth(int depth) override {
    std::lock_guard lock(depth_mu_);
    max_depth_ = std::max(max_depth_, depth);
  }
  std::uint64_t GetCurrentDirs() override {
    std::lock_guard lock(dirs_mu_);
    return open_dirs_ - closed_dirs_;
  }
  std::int64_t GetEnqueuedFiles() override { return queue_files_.load(); }

  // May be called repeatedly and from several threads: the first caller joins, the others wait on
  // join_mu_ and then find nothing to join. It must not be called on the statistics thread, which
  // would have to join itself.
  void Stop() override {
    done_->Raise();
    std::lock_guard lock(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    auto next = Clock::now() + period_;
    std::unique_lock lock(done_->mu);
    while (true) {
      // Returns true when the signal is raised and false when the period has passed. If the signal
      // is already up, the loop ends without a periodic line.
      if (done_->cv.wait_until(lock, next, [this] { return done_->raised; })) break;
      // Released while logging, so that Raise, and with it the context's callback, need not wait
      // for the log.
      lock.unlock();
      LogCurrent();
      // Counted from the previous deadline and not from now, so the time spent logging does not
      // add up: a period of 10 s gives 10, 20, 30. After a log call longer than a period the next
      // wait returns at once.
      next += period_;
      lock.lock();
    }
    lock.unlock();
    LogFinal();
  }

  // Each pair is read under its own lock and logged after both are released. The figures may
  // therefore stem from slightly different moments, but each difference is consistent.
  void LogCurrent() {
    std::uint64_t dirs = 0;
    std::uint64_t files = 0;
    {
      std::lock_guard l(dirs_mu_);
      dirs = open_dirs_ - closed_dirs_;
    }
    {
      std::lock_guard l(files_mu_);
      files = open_files_ - closed_files_;
    }
    base::LogInfo(
        "FS Sync: Current statistics: Dirs open/enqueued: {}/{}; Files open/enqueued: {}/{}", dirs,
        queue_dirs_.load(), files, queue_files_.load());
  }

  // Runs as soon as the signal is seen, so work counted later is not in these totals, and a
  // nonzero current figure means that something was still open at that time.
  void LogFinal() {
    std::uint64_t open_dirs = 0, cur_dirs = 0, max_dirs = 0;
    std::uint64_t open_files = 0, cur_files = 0, max_files = 0;
    int depth = 0;
    {
      std::lock_guard l(dirs_mu_);
      open_dirs = open_dirs_;
      cur_dirs = open_dirs_ - closed_dirs_;
      max_dirs = max_open_dirs_;
    }
    {
      std::lock_guard l(files_mu_);
      open_files = open_files_;
      cur_files = open_files_ - closed_files_;
      max_files = max_open_files_;
    }
    {
      std::lock_guard l(depth_mu_);
      depth = max_depth_;
    }
    base::LogInfo(
        "FS Sync: Final statistics: Dirs cur/all/max/depth: {}/{}/{}/{}; Files cur/all/max: "
        "{}/{}/{}; Copied files/bytes: {}/{}; Skipped entries: {}; Duration: {}",
        cur_dirs, open_dirs, max_dirs, depth, cur_files, open_files, max_files,
        copied_files_.load(), HumanBytes(copied_bytes_.load()), skipped_entries_.load(),
        base::FormatDuration(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_time_)));
  }

  base::ContextPtr ctx_;
  const std::chrono::nanoseconds period_;
  const Clock::time_point start_time_;

  std::mutex dirs_mu_;  // guards open_dirs_, closed_dirs_, max_open_dirs_
  std::uint64_t open_dirs_ = 0;
  std::uint64_t closed_dirs_ = 0;
  std::uint64_t max_open_dirs_ = 0;
  std::mutex files_mu_;  // guards open_files_, closed_files_, max_open_files_
  std::uint64_t open_files_ = 0;
  std::uint64_t closed_files_ = 0;
  std::uint64_t max_open_files_ = 0;
  std::atomic<std::uint64_t> copied_files_{0};
  std::atomic<std::uint64_t> copied_bytes_{0};
  std::atomic<std::uint64_t> skipped_entries_{0};
  // Signed, so a dequeue counted ahead of its enqueue reads as -1 and does not wrap to a huge
  // number.
  std::atomic<std::int64_t> queue_dirs_{0};
  std::atomic<std::int64_t> queue_files_{0};
  std::mutex depth_mu_;
  int max_depth_ = 0;

  std::shared_ptr<StopSignal> done_;
  std::uint64_t ctx_callback_ = 0;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Statistic> NewStatistic(const base::ContextPtr& ctx,
                                        std::chrono::nanoseconds period) {
  return std::make_unique<Statistics>(ctx, period);
}

// Prints a whole number with a binary unit. 1536 is 1 KiB and a rest of 512, exactly half, so the
// odd 1 goes up to 2KiB; 2560 is 2 and a half and stays at 2KiB.
std::string HumanBytes(std::uint64_t count) {
  constexpr std::uint64_t kUnit = 1024;
  if (count < kUnit) return fmt::format("{}B", count);
  std::uint64_t div = kUnit;
  int exp = 0;
  // Each turn moves to the next unit: 1048576 gives n = 1024, one turn, and so 1MiB. The largest
  // 64-bit count takes five turns, which ends at the last letter.
  for (std::uint64_t n = count / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  // Halves go to the even neighbour. Integer arithmetic keeps the agents off libm, a library
  // each start would otherwise load for this one call.
  std::uint64_t value = count / div;
  const std::uint64_t rest = count % div;
  // The rest is below div, which is at most 2 to the power 60, so doubling it cannot overflow. The
  // unit is already chosen at this point, so 1048575 becomes 1024KiB.
  if (2 * rest > div || (2 * rest == div && value % 2 == 1)) ++value;
  return fmt::format("{}{}iB", value, "KMGTPE"[exp]);
}

}  // namespace agent::fscopy
