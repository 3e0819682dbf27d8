#pragma once
// What a freeze attempt waits on between two looks at its child: the lock file's name arriving
// in its directory (inotify), the child's end (a pid file descriptor) and the context's end.
// Each is optional: where one cannot be had the attempt falls back on its poll interval.
// Used by one thread; the context's callback may run on another.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/base/context.h"
#include "agents/core/freeze_process.h"

namespace agent::core::internal {

class AttemptWaker {
 public:
  // Starts watching `lock_file`'s directory (unless `watch_directory` is false); call before the
  // first look at the file, so that no rename after it goes unseen.
  AttemptWaker(const base::ContextPtr& ctx, const std::string& lock_file, bool watch_directory);
  ~AttemptWaker();
  AttemptWaker(const AttemptWaker&) = delete;
  AttemptWaker& operator=(const AttemptWaker&) = delete;

  // Also wakes when `child` ends.
  void WatchChild(pid_t child);
  // Whether the directory is watched.
  bool WatchesDirectory() const { return inotify_fd_ >= 0; }
  // Returns when the lock file's name was written or moved into place, the child ended, the
  // context ended or `timeout` passed, whichever comes first.
  void Wait(std::chrono::milliseconds timeout);

 private:
  struct CancelSignal;
  // Reads what the watch has queued; true when an event names the lock file or some were lost.
  bool DrainEvents();

  base::ContextPtr ctx_;
  std::string name_;  // the lock file's base name
  int inotify_fd_ = -1;
  std::shared_ptr<CancelSignal> cancel_;
  std::uint64_t callback_ = 0;
  std::optional<ProcessHandle> child_;
};

}  // namespace agent::core::internal
