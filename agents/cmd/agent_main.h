// What both agents' mains share: signal handling, the raised descriptor limit, the version record
// of this build, and running the command tree with a fatal error for a failed command (in the log
// and on standard error).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/open_file_limit.h"
#include "agents/base/signals.h"
#include "agents/ovra/version_info.h"

#ifndef AGENT_VERSION
#error \
    "the build sets AGENT_VERSION, AGENT_BUILD_NUMBER, AGENT_BUILD_DATE, AGENT_COMMIT_HASH, AGENT_BRANCH_NAME"
#endif

namespace agent::cmd {

// Whether `a` and `b` are open on one file (the same terminal, pipe or file); true when either
// cannot be asked, so nothing is written twice or into a closed descriptor.
inline bool SameOpenFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return true;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The exit status of a failed command: 128 + the signal for one that SIGINT or SIGTERM stopped
// (130, 143), as shells and service managers read it; 1 for any other failure.
inline int ExitStatus(const base::Error& err) {
  if (const auto* signal = base::As<base::InterruptedBy>(err)) return 128 + signal->signo;
  return 1;
}

// The fatal line of a failed command, once on standard error, where the caller looks for why, and
// in the log file when there is one, then the exit with its status. A log on standard output gets
// no copy: that is most often the same screen as standard error (over ssh without a terminal, two
// pipes to one), where the line would show twice.
[[noreturn]] inline void Fatal(const base::Error& err) {
  const int log = base::GetLogOutput();
  if (log != STDOUT_FILENO && !SameOpenFile(log, STDERR_FILENO)) {
    base::LogMessage(base::LogLevel::kFatal, err.Message());
  }
  base::SetLogOutput(STDERR_FILENO);
  base::LogMessage(base::LogLevel::kFatal, err.Message());
  base::ExitProcess(ExitStatus(err));
}

// `make_root(version, program_path)` builds the command tree; called after the process set-up.
// The signal watcher's thread starts once the command is known (command.h): thaw's start holds
// the sites' writes and does without it until the hold is released.
template <typename MakeRoot>
int RunAgent(int argc, char** argv, MakeRoot make_root) {
  base::DeferSignalHandling();
  if (base::Error err = base::RaiseOpenFileSoftLimit()) {
    base::LogWarn("Failed to raise the NOFILE limit: {}", err.Message());
  }
  static const ovra::VersionInfo version{AGENT_VERSION, AGENT_BUILD_NUMBER, AGENT_BUILD_DATE,
                                         AGENT_COMMIT_HASH, AGENT_BRANCH_NAME};
  auto root = make_root(version, argc > 0 ? argv[0] : "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Error err = root->Execute(args)) Fatal(err);
  base::ExitProcess(0);
}

}  // namespace agent::cmd
