#pragma once
// Test-only: ends whatever freeze child a test left holding at a lock file. A freeze never ends
// another's hold, so a test that leaves one ends it itself before the next test freezes.

#include <signal.h>

#include <string>

#include "agents/base/file_system.h"
#include "agents/core/freeze/freeze_child.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_process.h"

namespace agent::core::testing {

// SIGTERM to the freeze child the lock file names, a wait for it to go, then the file cleared.
inline void EndTestHold(base::FileSystem& fs, const std::string& lock_file) {
  auto pid = ReadFreezeLockFile(fs, lock_file);
  if (pid.ok() && IsFreezeChild(fs, *pid)) {
    if (auto process = ProcessHandle::Open(*pid); process.ok()) {
      (void)StopOtherProcessAndWaitItExits(*process, SIGTERM);
    }
  }
  (void)HandlePreviousLockFile(fs, lock_file);
}

}  // namespace agent::core::testing
