#pragma once
// What a wait for a file that another process makes wakes on between two looks at the file: the
// file's name arriving in its directory (inotify), the process's end (a pid file descriptor) and
// the context's end. Each is optional: where one cannot be had the waiter falls back on its poll
// interval. Used by one thread; the context's callback may run on another.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/base/context.h"
#include "agents/core/freeze/freeze_process.h"

namespace agent::core {

// How the awaited file arrives, which sets the directory events that wake the wait.
enum class FileArrival {
  kUnwatched,       // no directory watch: only the time-out, the process or the context wake
  kMovedOrWritten,  // renamed into place, or written where it stands (a lock file)
  kCreated,         // made at its path, e.g. a socket bound there
};

class FileWaker {
 public:
  // Starts watching `file`'s directory for `arrival`; make it before the first look at the file,
  // so that no arrival after that goes unseen.
  FileWaker(const base::ContextPtr& ctx, const std::string& file, FileArrival arrival);
  ~FileWaker();
  FileWaker(const FileWaker&) = delete;
  FileWaker& operator=(const FileWaker&) = delete;

  // Also wakes when `child` ends.
  void WatchChild(pid_t child);
  // Whether the directory is watched.
  bool WatchesDirectory() const { return inotify_fd_ >= 0; }
  // Returns when the file arrived, the child ended, the context ended or `timeout` passed,
  // whichever comes first.
  void Wait(std::chrono::milliseconds timeout);

 private:
  struct CancelSignal;
  // Reads what the watch has queued; true when an event names the file or some were lost.
  bool DrainEvents();

  base::ContextPtr ctx_;
  std::string name_;  // the file's base name
  int inotify_fd_ = -1;
  std::shared_ptr<CancelSignal> cancel_;
  std::uint64_t callback_ = 0;
  std::optional<ProcessHandle> child_;
};

}  // namespace agent::core
