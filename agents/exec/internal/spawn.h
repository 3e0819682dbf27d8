#pragma once
// Starting a child process for Cmd: a vfork-style clone whose child shares the agent's memory
// until it execs, so no page tables are copied as fork copies them (the cost grows with the
// agent's size). posix_spawn would do the same, but glibc's leaves its two internal real-time
// signals ignored in the child, against the rule that every child starts with default signals.
// The child gets only descriptors 0-2 and default, unblocked signals. Thread-safe.

#include <sys/types.h>

#include "agents/base/result.h"
#include "agents/exec/cmd.h"

namespace agent::exec::internal {

// Everything the child needs, prepared by the caller: the child itself may not allocate.
struct SpawnRequest {
  const char* path = nullptr;     // the program
  char* const* argv = nullptr;    // null-terminated
  char* const* envp = nullptr;    // null-terminated
  int stdio[3] = {-1, -1, -1};    // descriptors (3 or above) that become the child's 0, 1 and 2
  bool setsid = false;            // a new session
  bool read_only_mounts = false;  // a mount namespace of its own, every mount read-only
  const char* chroot = nullptr;   // a new root, or nullptr
  const char* dir = nullptr;      // a working directory, or nullptr
  const Credential* credential = nullptr;
  int parent_death_signal = 0;  // 0 for none
  pid_t parent = 0;             // the agent's process id, for the parent-death check
};

// The started child's pid. Failures before exec read "chdir <dir>: <cause>" for the working
// directory and "fork/exec <path>: <cause>" for anything else; such a child is already reaped.
base::Result<pid_t> Spawn(const SpawnRequest& request);

}  // namespace agent::exec::internal
