/*
 * Reports failed checks and system calls, then reacts as the environment settings ask. Both
 * reporting functions format a bounded text on the stack and pass it to HandleSafeAssert, which
 * writes it and a stack listing to the log and the trace hook before it traps, aborts or returns.
 * The settings are filled in under a once flag, so later calls read them without a lock. The hook
 * is kept apart in an atomic, so it can be replaced at any time.
 */
#include "plugin/foundation/errors/safe_assert.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin/foundation/errors/internal/stack_walk.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/module_exit.h"
#include "plugin/foundation/system/module_path.h"
#include "plugin/foundation/system/safe_close.h"

namespace {

constexpr size_t kReportBytes = 540;
constexpr size_t kUnexpectedErrorBytes = 4096;
constexpr size_t kMaxSettingChars = 127;
constexpr size_t kStackTextChunkBytes = 1024;
constexpr int32_t kLogToStdout = -1;
constexpr int32_t kLogToStderr = -2;
constexpr int32_t kLogToFile = -3;
constexpr int kSkippedFrames = 2;  // the assertion machinery itself
constexpr int32_t kReportLevel = 5;
constexpr uint16_t kReportNumber = 27;

struct Settings {
  int32_t flags = kSafeAssertDefaultFlags;
  int32_t log_mode = kLogToStderr;
  FILE* log_file = nullptr;
};

Settings settings;
std::once_flag settings_read;
std::atomic<SafeAssertTraceHook> trace_hook{nullptr};

// At load, event reports go to the module's trace registry.
const bool trace_hook_installed = (SetSafeAssertTraceHook(TraceAnsiText), true);

void CloseLogFile() {
  if (settings.log_file != nullptr) {
    SafeFclose(settings.log_file);
    // With the pointer cleared, WriteLogLine drops lines in file mode instead of using a closed
    // stream.
    settings.log_file = nullptr;
  }
}

void ChooseLogDestination() {
  // Without this variable, or when the named file cannot be opened, the log stays on standard
  // error.
  const char* destination = std::getenv("VELMORA_SAFE_ASSERT_LOGFILE");
  if (destination == nullptr) return;
  if (std::strcmp(destination, "stdout") == 0) {
    settings.log_mode = kLogToStdout;
  } else if (std::strcmp(destination, "stderr") == 0) {
    settings.log_mode = kLogToStderr;
  } else if (FILE* file = std::fopen(destination, "ae"); file != nullptr) {
    settings.log_file = file;
    settings.log_mode = kLogToFile;
  }
}

void ReadSettings() {
  settings.log_file = nullptr;
  bool log_chosen = false;
  settings.flags = ParseSafeAssertFlags(std::getenv("VELMORA_SAFE_ASSERT"), log_chosen);
  // The default flags include the log bit but leave log_chosen false, so the destination variable
  // is looked at only when the settings value itself asked for the log.
  if (log_chosen) ChooseLogDestination();
  RunAtModuleExit<CloseLogFile>();
}

void WriteLogLine(const char* line) {
  if (settings.log_mode == kLogToFile && settings.log_file != nullptr) {
    std::fprintf(settings.log_file, "%s\n", line);
  } else if (settings.log_mode == kLogToStdout) {
    std::fprintf(stdout, "%s\n", line);
  } else if (settings.log_mode == kLogToStderr) {
    std::fprintf(stderr, "%s\n", line);
  }
}

void Trap() { raise(SIGTRAP); }

}  // namespace

// Tries the value as one hexadecimal number first and falls back to words separated by blanks.
// "24" becomes 0x24, which is log and abort; "break  msgbox" becomes 0x01 | 0x10 = 0x11.
int32_t ParseSafeAssertFlags(const char* value, bool& log_chosen) {
  log_chosen = false;
  if (value == nullptr || *value == 0) return kSafeAssertDefaultFlags;
  const char* number_text = value;
  if (std::strstr(value, "0x") != nullptr || std::strstr(value, "0X") != nullptr) {
    number_text += 2;  // the value holds "0x", so it has at least two characters
  }
  if (*number_text != 0) {
    char* end = nullptr;
    const long number = std::strtol(number_text, &end, 16);
    // Zero does not count as a number: "0" goes on to the word loop, where it is unknown and
    // disables assertions.
    if (*end == 0 && number != 0) {
      const auto flags = static_cast<int32_t>(number);
      log_chosen = (flags & kSafeAssertLog) != 0;
      return flags;
    }
  }
  static constexpr struct {
    const char* word;
    int32_t bit;
  } kWords[] = {{"break", kSafeAssertBreak},       {"debug", kSafeAssertDebug},
                {"log", kSafeAssertLog},           {"event", kSafeAssertEvent},
                {"msgbox", kSafeAssertMessageBox}, {"abort", kSafeAssertAbort},
                {"stack", kSafeAssertStack}};
  // Characters past the limit are dropped before splitting, so a word cut there is judged by its
  // shortened form.
  const std::string words(value, strnlen(value, kMaxSettingChars));
  int32_t flags = 0;
  size_t at = 0;
  while (at <= words.size()) {
    size_t blank = words.find(' ', at);
    if (blank == std::string::npos) blank = words.size();
    const std::string word = words.substr(at, blank - at);
    at = blank + 1;
    // Two blanks in a row give an empty word, which must not count as unknown.
    if (word.empty()) continue;
    bool known = false;
    for (const auto& entry : kWords) {
      if (word == entry.word) {
        flags |= entry.bit;
        known = true;
        if (entry.bit == kSafeAssertLog) log_chosen = true;
      }
    }
    // An unknown word disables assertions; later words cannot undo that (-1 has every bit).
    if (!known) flags = kSafeAssertDisabled;
  }
  return flags;
}

int32_t SafeAssertFailed(const char* expression, const char* file, int32_t line) {
  char report[kReportBytes];
  const int written = std::snprintf(
      report, sizeof(report), "Assertion failed: %s, file %s, line %d", expression, file, line);
  // A formatting failure passes null, which drops the report line but still runs the other
  // reactions.
  return HandleSafeAssert(expression, file, line, written < 0 ? nullptr : report);
}

int32_t ReportUnexpectedError(int error_number, const char* file, uint32_t line, const char* text) {
  char description[256];
  // This is the GNU form, which returns the text and may leave the buffer untouched, so only the
  // returned pointer can be used.
  const char* system_text = strerror_r(error_number, description, sizeof(description));
  char report[kUnexpectedErrorBytes];
  const int written = std::snprintf(
      report, sizeof(report), "%s: %s:%u: %s%sUnexpected error: %s.", GetModuleLeafName().c_str(),
      file, line, text == nullptr ? "" : text, text == nullptr ? "" : ": ", system_text);
  // Without an expression the message box bit cannot lead to the trap; only the break bit can.
  return HandleSafeAssert(nullptr, file, static_cast<int32_t>(line),
                          written < 0 ? nullptr : report);
}

int32_t HandleSafeAssert(const char* expression, const char*, int32_t, const char* report) {
  std::call_once(settings_read, ReadSettings);
  const int32_t flags = settings.flags;
  if (flags == kSafeAssertDisabled) return 0;
  const SafeAssertTraceHook hook = trace_hook.load();
  const bool log = (flags & kSafeAssertLog) != 0;
  const bool event = (flags & kSafeAssertEvent) != 0 && hook != nullptr;
  if (report != nullptr) {
    if (log) WriteLogLine(report);
    if (event) hook(kReportLevel, 0, kReportNumber, report);
  }
  if ((flags & kSafeAssertStack) != 0 &&
      (flags & (kSafeAssertDebug | kSafeAssertLog | kSafeAssertEvent)) != 0) {
    std::string stack_text;
    WalkStack([&](int index, const std::string& frame) {
      if (index < kSkippedFrames) return true;
      if (log) WriteLogLine(frame.c_str());
      if (event) {
        // The 2 covers the newline and the terminator. Capacity grows in whole chunks, so a need
        // of 1025 bytes reserves 2048.
        const size_t needed = stack_text.size() + frame.size() + 2;
        if (needed > stack_text.capacity()) {
          stack_text.reserve((needed + kStackTextChunkBytes - 1) / kStackTextChunkBytes *
                             kStackTextChunkBytes);
        }
        if (!stack_text.empty()) stack_text.push_back('\n');
        stack_text += frame;
      }
      return true;
    });
    // The hook gets the whole listing as one text, while the log gets one line per frame.
    if (event) hook(kReportLevel, 0, kReportNumber, stack_text.c_str());
  }
  if (((flags & kSafeAssertMessageBox) != 0 && expression != nullptr) ||
      (flags & kSafeAssertBreak) != 0) {
    // The trap is raised only under a debugger, because an unhandled SIGTRAP would end the
    // process. Once it has been taken the abort is skipped; without a debugger control goes on to
    // the abort check.
    if (IsDebuggerAttached()) {
      Trap();
      return 0;
    }
  }
  if ((flags & kSafeAssertAbort) != 0) std::abort();
  return 1;
}

void SetSafeAssertTraceHook(SafeAssertTraceHook hook) { trace_hook.store(hook); }

// The kernel lists the tracing process in this file, with 0 for none. A failure to open, read or
// find the entry counts as not attached.
bool IsDebuggerAttached() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[1025];
  const ssize_t length = read(fd, status, sizeof(status) - 1);
  SafeClose(fd);
  if (length <= 0) return false;
  // The search below needs a terminated string; the read left one byte free for this.
  status[length] = 0;
  const char* tracer = std::strstr(status, "TracerPid:");
  if (tracer == nullptr) return false;
  return std::strtol(tracer + std::strlen("TracerPid:"), nullptr, 10) != 0;
}
