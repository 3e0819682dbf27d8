#pragma once
// A process of its own that gives a destination the rsync route took from its owner back when
// this process dies holding it: a kill runs no unlock, and the tenant's site would stay down
// until a later run swept the run's record. The guard holds only the read end of a pipe whose
// write end is this process's alone (close-on-exec); the end of file that a death brings makes it
// put the owner and mode back, while Dismiss tells it the run gave them back itself. Not
// thread-safe; one owner.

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

  // The directory has its owner and mode back: the guard ends without touching it.
  void Dismiss();

 private:
  OwnerGuard(int write_fd, pid_t pid) : write_fd_(write_fd), pid_(pid) {}
  void End();

  int write_fd_;
  pid_t pid_;
};

}  // namespace agent::restoreenv::internal
