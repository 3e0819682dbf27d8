#pragma once
// Starting the freeze child from the `freeze` process: the agent runs itself again with
// "--db-freeze-only" in a new session, its standard input a pipe from this process; the child
// locks the database and writes the lock file, and this process confirms the hold on the pipe
// and returns as soon as the lock file names the child, leaving it holding.
// Before a new child starts, whatever an earlier child left is cleared away; an earlier child that
// still holds is another run's hold and is never ended here: the attempt fails instead. Runs on
// the caller's flow of control.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::exec {
class Cmd;
}

namespace agent::core {

struct FreezeChildSettings {
  std::string work_dir;                 // the lock file's directory, created when missing
  std::string lock_file;                // "freeze_mysql.lock" in work_dir
  std::int64_t freeze_timeout_sec = 0;  // how long to wait for the lock file
  // The agent's command line as it was started (program first); empty means read it from /proc.
  std::vector<std::string> command_line;
  // Runs once the lock file names the child, before the hold is confirmed to it; a failure ends
  // the attempt with the child's hold released. Empty: nothing to run.
  std::function<base::Error()> on_hold;
};

// The agent's own command line, from /proc/self/cmdline.
base::Result<std::vector<std::string>> OwnCommandLine(base::FileSystem& fs);

// The child's arguments (after the program): the agent's arguments without --event-log-path and
// --log-output (with their values, or in the "--flag=value" form), then "--db-freeze-only".
std::vector<std::string> FreezeChildArgs(const std::vector<std::string>& command_line);

// Clears the lock file path before a new child starts: a stale or untrusted file is removed. An
// earlier freeze child that still holds fails it with "freeze session <pid> still holds the
// database ...": that hold is another run's, which its own thaw or time-out ends. No process named
// by the file is ever signalled.
base::Error HandlePreviousLockFile(base::FileSystem& fs, const std::string& lock_file);

// The prepared, not yet started child command (new session; standard streams unset).
base::Result<std::unique_ptr<exec::Cmd>> PrepareFreezeCmd(base::FileSystem& fs,
                                                          const FreezeChildSettings& settings);

// One freeze attempt: starts the child and looks for its lock file whenever its directory says
// the name was written (inotify), or every 100 ms where no such event comes; once the file names
// the child, confirms the hold to it (freeze_parent_link.h) and returns. Fails when the child ends
// without the lock file (with its exit status and its standard error), when the time-out passes
// or when `ctx` ends (the child is then killed and holds nothing).
base::Error StartDatabaseFreezeProcess(const base::ContextPtr& ctx, base::FileSystem& fs,
                                       const FreezeChildSettings& settings);

// Makes attempts run as in a work directory that gives no events: on the poll alone.
void TEST_SetLockFileEvents(bool enabled);

}  // namespace agent::core
