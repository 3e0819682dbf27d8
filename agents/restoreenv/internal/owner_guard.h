#pragma once
// A process of its own that gives a destination the rsync route took from its owner back when
// this process dies holding it: a kill runs no unlock, and the tenant's site would stay down
// until a later run swept the run's record. The guard holds only the read end of a pipe whose
// write end is this process's alone (close-on-exec); the end of file that a death brings makes it
// put the owner and mode back, while Dismiss tells it the run gave them back itself. A copy that
// still writes in the destination would go on after the hand-back: once told the copy's process
// group, the guard ends every process of it first. Not thread-safe; one owner.

#include <sys/types.h>

#include <memory>
#include <string>

#include "agents/base/result.h"

namespace agent::restoreenv::internal {

class OwnerGuard {
 public:
  // Forks the guard of `path`, whose owner and mode before the lock were `uid`:`gid` and `mode`.
  static base::Result<std::unique_ptr<OwnerGuard>> Start(const std::string& path, uid_t uid,
                                                         gid_t gid, mode_t mode);
  // Ends the guard; unless dismissed, it puts the owner and mode back first.
  ~OwnerGuard();
  OwnerGuard(const OwnerGuard&) = delete;
  OwnerGuard& operator=(const OwnerGuard&) = delete;

  // The copy writing in the directory runs as process group `group` (a new session whose leader
  // this process has not reaped yet), with its temporary files in `scratch` (absolute; "" for
  // none): should this process die, the guard kills the group, waits until none of its processes
  // is left and removes the scratch directory with what it holds before it touches the directory.
  void WatchGroup(pid_t group, const std::string& scratch);

  // The directory has its owner and mode back: the guard ends without touching it.
  void Dismiss();

 private:
  OwnerGuard(int write_fd, pid_t pid) : write_fd_(write_fd), pid_(pid) {}
  void End();

  int write_fd_;
  pid_t pid_;
};

// Kills every process of `group` and returns once none is left that could still write (a zombie
// has closed its files). Async-signal-safe: system calls only, nothing allocated.
void EndProcessGroup(pid_t group);

}  // namespace agent::restoreenv::internal
