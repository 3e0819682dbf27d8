/*
 * Formats log records and writes them to one process-wide descriptor. LogMessage drops what the
 * threshold excludes, then, under a single mutex, picks the coloured terminal layout or the
 * key=value line, writes it and, on a durable output, marks it unsynced. The mark is settled at
 * once, or, while syncing is deferred, by ResumeLogSync, a change of output or ExitProcess.
 * ExitProcess then runs the exit handlers outside the lock and ends the process without static
 * destruction.
 */
#include "agents/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "agents/base/log_sync.h"
#include "agents/base/text_format.h"
#include "agents/base/write_all.h"

namespace agent::base {
namespace {

struct LoggerState {
  std::mutex mu;
  int fd = STDERR_FILENO;
  bool durable = false;
  bool sync_deferred = false;
  bool unsynced = false;  // a durable output holds lines not yet on the disk
  bool quote_empty = false;
  std::vector<std::function<void()>> exit_handlers;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // lives past static destruction
  return *state;
}

// Gets a durable output's written lines onto the disk; the caller holds the lock. A failure has
// nowhere to be reported, as for the write itself.
void SyncOutputLocked(LoggerState& s) {
  if (s.unsynced) (void)::fsync(s.fd);
  // Cleared even when fsync failed, so those lines are not tried again until a later line sets the
  // mark.
  s.unsynced = false;
}

// Atomic rather than guarded by the mutex, so a record the threshold excludes is dropped without
// taking the lock.
std::atomic<LogLevel> g_threshold = LogLevel::kInfo;

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

std::string NowRfc3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = buf;
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // tm_gmtoff counts seconds east of UTC. An offset of -12600 gives 210 minutes and so "-03:30";
  // the sign is read from the offset because the magnitude is made positive here.
  const long abs_min = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

constexpr std::string_view LevelColour(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal:
    case LogLevel::kError:
      return "\x1b[31m";
    case LogLevel::kWarning:
      return "\x1b[33m";
    case LogLevel::kInfo:
      return "\x1b[36m";
    default:
      return "\x1b[37m";
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  return "unknown";
}

void SetLogLevel(LogLevel threshold) { g_threshold = threshold; }
LogLevel GetLogLevel() { return g_threshold; }
// Severity falls as the enumerator grows: with the threshold at kInfo (3), kWarning (2) passes and
// kDebug (4) does not.
bool LogEnabled(LogLevel level) {
  // Trace records are never written, whatever the threshold.
  return level != LogLevel::kTrace && level <= g_threshold.load();
}

namespace {

void SetOutput(int fd, bool durable) {
  LoggerState& s = State();
  std::lock_guard lock(s.mu);
  // Must come before the descriptor is replaced: the unsynced mark does not say which descriptor
  // it belongs to, so afterwards the new one would be synced instead.
  SyncOutputLocked(s);
  s.fd = fd;
  s.durable = durable;
}

}  // namespace

void SetLogOutput(int fd) { SetOutput(fd, false); }
void SetDurableLogOutput(int fd) { SetOutput(fd, true); }

void DeferLogSync() {
  std::lock_guard lock(State().mu);
  State().sync_deferred = true;
}

void ResumeLogSync() {
  LoggerState& s = State();
  std::lock_guard lock(s.mu);
  s.sync_deferred = false;
  SyncOutputLocked(s);
}

bool LogSyncDeferred() {
  std::lock_guard lock(State().mu);
  return State().sync_deferred;
}

// An offset and a length of 0 cover the file from start to end. Unlike fsync, this writes no file
// metadata and promises nothing about a crash of the machine.
void StartWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int GetLogOutput() {
  std::lock_guard lock(State().mu);
  return State().fd;
}

void InstallLogFormat() {
  std::lock_guard lock(State().mu);
  State().quote_empty = true;
}

std::string FormatLogValue(std::string_view value, bool quote_empty) {
  // An empty value starts as not bare and the loop leaves it so; quote_empty alone then decides
  // between nothing and a pair of quotes.
  bool bare = !value.empty();
  for (char c : value) bare = bare && IsBareChar(c);
  if (bare || (value.empty() && !quote_empty)) return std::string(value);
  return Quote(value);
}

std::string FormatLogLine(std::string_view time, LogLevel level, std::string_view message,
                          bool quote_empty) {
  // An RFC 3339 time holds colons, which are not bare characters, so it comes out quoted.
  std::string line = "time=" + FormatLogValue(time, quote_empty);
  line += " level=";
  line += FormatLogValue(LogLevelName(level), quote_empty);
  if (!message.empty()) {
    line += " msg=";
    line += FormatLogValue(message, quote_empty);
  }
  line += '\n';
  return line;
}

void LogMessage(LogLevel level, std::string_view message) {
  if (level != LogLevel::kFatal && !LogEnabled(level)) return;
  LoggerState& s = State();
  std::lock_guard lock(s.mu);
  std::string line;
  // Asked for each record, so the layout follows a change of output with no extra state to keep.
  if (::isatty(s.fd) == 1) {
    std::string name(LogLevelName(level));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.start)
            .count();
    // The widths are minimums: 12 seconds show as [0012], and a message longer than 44 characters
    // is written whole.
    line = fmt::format("{}{:<7}\x1b[0m[{:04}] {:<44}\n", LevelColour(level), name, secs, message);
  } else {
    line = FormatLogLine(NowRfc3339(), level, message, s.quote_empty);
  }
  // A log that cannot be written has nowhere to report it.
  (void)WriteAll(s.fd, line, "log");
  if (s.durable) {
    // Set before the sync, because SyncOutputLocked does nothing while the mark is clear.
    s.unsynced = true;
    if (!s.sync_deferred) SyncOutputLocked(s);
  }
}

void AddExitHandler(std::function<void()> handler) {
  std::lock_guard lock(State().mu);
  State().exit_handlers.push_back(std::move(handler));
}

void ExitProcess(int status) {
  {
    LoggerState& s = State();
    std::lock_guard lock(s.mu);
    // Clearing the mark here turns the SyncOutputLocked call below into a no-op, which is what
    // keeps a deferring process from waiting for the disk.
    if (s.sync_deferred && s.unsynced) {
      StartWriteback(s.fd);
      s.unsynced = false;
    }
    SyncOutputLocked(s);
  }
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(State().mu);
    // Moved out so that the handlers run without the lock: one that logs or adds a handler would
    // otherwise deadlock on the non-recursive mutex. A handler added from here on lands in the
    // emptied list and is not run.
    handlers.swap(State().exit_handlers);
  }
  for (auto& h : handlers) h();
  // _Exit flushes no stdio buffers, so buffered streams would lose their data without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace agent::base
