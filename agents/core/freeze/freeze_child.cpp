#include "agents/core/freeze/freeze_child.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agents/base/duration.h"
#include "agents/base/log.h"
#include "agents/base/log_sync.h"
#include "agents/base/safe_file.h"
#include "agents/base/strings.h"
#include "agents/core/freeze/file_waker.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_parent_link.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/exec/backend.h"
#include "agents/exec/cmd.h"

namespace agent::core {

using base::Error;
using base::Result;

namespace {

// The longest wait between two looks at the lock file: events end most waits far sooner.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long an ended child's standard error may take to reach its end (a grandchild could hold
// the pipe open; the text is then dropped rather than the attempt hung).
constexpr auto kStderrDrainTimeout = std::chrono::seconds(5);
constexpr mode_t kWorkDirMode = 0600;

std::atomic<bool> g_lock_file_events = true;

// Reads the child's standard error to its end on a detached thread and hands the text over
// once. The thread owns the pipe's read end, so it may outlive the attempt (the child holds the
// write end for its whole life).
std::shared_future<std::string> StartStderrReader(std::shared_ptr<exec::PipeReader> pipe) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> text = promise->get_future().share();
  std::thread([pipe = std::move(pipe), promise] {
    std::string out;
    std::array<char, 4096> buf{};
    while (true) {
      auto n = pipe->Read(buf);
      if (!n) {
        base::LogWarn("Reading from the freeze child STDERR pipe completed with error: {}",
                      n.error().Message());
        break;
      }
      if (*n == 0) break;
      out.append(buf.data(), *n);
    }
    promise->set_value(std::move(out));
  }).detach();
  return text;
}

// Removes whatever is at `path`; a missing entry is fine. The work directory is usually /tmp:
// what another user planted there (a directory with files, a FIFO, a link) goes whole, and no
// link is followed.
Error RemoveEntry(base::FileSystem& fs, const std::string& path) {
  return base::RemovePlanted(fs, path);
}

}  // namespace

void TEST_SetLockFileEvents(bool enabled) { g_lock_file_events = enabled; }

Result<std::vector<std::string>> OwnCommandLine(base::FileSystem& fs) {
  auto raw = base::ReadFile(fs, "/proc/self/cmdline");
  if (!raw) return raw.error();
  std::vector<std::string> args;
  for (const std::string_view arg : base::Lines(*raw, '\0')) args.emplace_back(arg);
  return args;
}

std::vector<std::string> FreezeChildArgs(const std::vector<std::string>& command_line) {
  std::vector<std::string> args;
  for (std::size_t i = 1; i < command_line.size(); ++i) {
    const std::string& arg = command_line[i];
    if (arg == "--event-log-path" || arg == "--log-output") {
      ++i;  // its value goes with it
      continue;
    }
    if (arg.starts_with("--event-log-path=") || arg.starts_with("--log-output=")) continue;
    args.push_back(arg);
  }
  args.emplace_back(kDbFreezeOnlyFlag);
  return args;
}

Error HandlePreviousLockFile(base::FileSystem& fs, const std::string& lock_file) {
  auto info = fs.Lstat(lock_file);
  if (!info) {
    if (base::Is(info.error(), base::kNotExist)) {
      base::LogInfo("Previous lockfile {} not found. Proceed with the clean state", lock_file);
      return Error();
    }
    base::LogWarn("Cannot access old lockfile {}. Assume the clean state: {}", lock_file,
                  info.error().Message());
    return Error();
  }
  auto pid = ReadFreezeLockFile(fs, lock_file);
  if (!pid) {
    if (!base::Is(pid.error(), kUntrustedLockFile)) return pid.error();
    if (info->IsRegular() && !info->IsSymlink()) {
      base::LogInfo("Lock file {} doesn't contain a valid pid format, removing it", lock_file);
    } else {
      base::LogWarn("Removing untrusted lock file {}: {}", lock_file, pid.error().Message());
    }
    return RemoveEntry(fs, lock_file);
  }
  auto process = ProcessHandle::Open(*pid);
  if (process.ok() && !process->Signal(0)) {
    if (!IsFreezeChild(fs, *pid)) {
      // A recycled pid: the child that wrote the file is gone; the process now behind the
      // number is someone else's and is left alone.
      base::LogWarn("Process {} named by lock file {} is not a freeze process, removing the file",
                    *pid, lock_file);
      return RemoveEntry(fs, lock_file);
    }
    // Another run's snapshot may be under way: ending its hold would let writes into it. Its own
    // thaw, or its snapshot time-out, ends it.
    if (auto zombie = IsProcessZombie(fs, *pid); !zombie.ok() || !*zombie) {
      auto lock = ReadFreezeLock(fs, lock_file);
      const std::string thaw = !lock || lock->hold_id.empty() ? "thaw without --hold-id"
                                                              : "thaw --hold-id " + lock->hold_id;
      return base::NewError(fmt::format(
          "freeze session {} still holds the database: a freeze cannot start while another's "
          "hold lasts; its {} ends it, or its snapshot time-out",
          *pid, thaw));
    }
  }
  return RemoveEntry(fs, lock_file);
}

Result<std::unique_ptr<exec::Cmd>> PrepareFreezeCmd(base::FileSystem& fs,
                                                    const FreezeChildSettings& settings) {
  if (!fs.Stat(settings.work_dir).ok()) {
    if (Error err = fs.Mkdir(settings.work_dir, kWorkDirMode)) return err;
  }
  if (Error err = HandlePreviousLockFile(fs, settings.lock_file)) return err;
  // An expiry of an earlier hold concerns an earlier snapshot only.
  if (Error err = RemoveEntry(fs, ExpiredMarkerPath(settings.lock_file))) return err;

  std::vector<std::string> command_line = settings.command_line;
  if (command_line.empty()) {
    auto own = OwnCommandLine(fs);
    if (!own) return own.error();
    command_line = std::move(*own);
  }
  // The running executable itself, not argv[0]: a bare name would be looked up in the pinned
  // search path and could find another program.
  auto program = SelfExecutable(fs);
  if (!program) return program.error();
  auto cmd = exec::Command(*program, FreezeChildArgs(command_line));
  cmd->sys_proc_attr.setsid = true;
  base::LogDebug("Freeze database only command: {}", cmd->String());
  return cmd;
}

Error StartDatabaseFreezeProcess(const base::ContextPtr& ctx, base::FileSystem& fs,
                                 const FreezeChildSettings& settings) {
  base::LogInfo("Database freeze started");
  const auto start = std::chrono::steady_clock::now();

  auto prepared = PrepareFreezeCmd(fs, settings);
  if (!prepared) return prepared.error();
  std::unique_ptr<exec::Cmd> cmd = std::move(*prepared);
  auto link = cmd->StdinPipe();
  if (!link) return link.error();
  auto pipe = cmd->StderrPipe();
  if (!pipe) return pipe.error();
  FileWaker waker(ctx, settings.lock_file,
                  g_lock_file_events ? FileArrival::kMovedOrWritten : FileArrival::kUnwatched);
  if (Error err = cmd->Start()) return err;
  std::shared_future<std::string> stderr_text = StartStderrReader(*pipe);
  const pid_t child = cmd->Pid();
  waker.WatchChild(child);

  Error failure;
  while (true) {
    if (ctx->Done()) {
      failure = base::Wrap(ctx->Err(), "database freeze interrupted");
      break;
    }
    const auto elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (static_cast<std::int64_t>(elapsed) >= settings.freeze_timeout_sec) {
      failure = base::NewError(fmt::format(
          "database freeze failed: time-out after {} waiting for the freeze child to lock the "
          "database",
          base::FormatDuration(
              std::chrono::seconds(std::max<std::int64_t>(settings.freeze_timeout_sec, 0)))));
      break;
    }

    // Only a trusted file that names this child proves the lock: anything else at the path is
    // a leftover or a plant.
    auto pid = ReadFreezeLockFile(fs, settings.lock_file);
    if (pid.ok() && *pid == child) {
      if (settings.on_hold) {
        if (Error err = settings.on_hold()) {
          failure = err;
          break;
        }
      }
      // Confirmed, the child holds on alone; nobody waits for it here.
      if (auto wrote = (*link)->Write(std::string_view(&kHoldConfirmedByte, 1)); !wrote) {
        failure = base::Wrap(wrote.error(), "confirming the hold to the freeze child failed");
        break;
      }
      (void)(*link)->Close();
      // The sites' writes now wait until this process has ended: its last lines reach the disk
      // together as it ends, not one by one.
      base::DeferLogSync();
      base::LogInfo("Database freeze completed successfully");
      return Error();
    }
    auto zombie = IsProcessZombie(fs, child);
    if (!zombie) {
      failure = zombie.error();
      break;
    }
    if (!*zombie) {
      waker.Wait(kPollInterval);
      continue;
    }
    // The text must be taken before Wait closes the pipe.
    std::string text;
    if (stderr_text.wait_for(kStderrDrainTimeout) == std::future_status::ready) {
      text = std::string(base::TrimSpace(stderr_text.get()));
    }
    if (!text.empty()) {
      base::LogWarn("The child freeze process completed with STDERR output: {}", text);
    }
    const Error err = cmd->Wait();
    if (!err) return base::NewError("database freeze failed");
    // The child's own words say why; its exit status only that it failed.
    return base::WrapWithText(
        err, text.empty() ? "the freeze child failed: " + err.Message()
                          : fmt::format("the freeze child failed: {}: {}", err.Message(), text));
  }

  // An unconfirmed child that still runs releases as soon as the link closes; one that hangs or
  // is stopped is killed.
  (void)(*link)->Close();
  if (Error err = cmd->Signal(SIGKILL)) base::LogWarn("{}", err.Message());
  // Let the reader finish with the dead child's pipe before Wait closes it.
  (void)stderr_text.wait_for(kStderrDrainTimeout);
  (void)cmd->Wait();
  // A lock file it wrote just before its end names a process that holds nothing.
  if (auto pid = ReadFreezeLockFile(fs, settings.lock_file); pid.ok() && *pid == child) {
    (void)RemoveEntry(fs, settings.lock_file);
  }
  return failure;
}

}  // namespace agent::core
