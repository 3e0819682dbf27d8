#pragma once
// The one process-wide levelled logger of the agents. Each record is formatted and written as one
// line under the logger's lock, so lines of concurrent tasks never interleave. Output starts on
// standard error; commands redirect it (standard output, or a log file).
//
//   LogInfo("Running {}, version: {}", name, version);
//
// Format for files and pipes: time="<RFC 3339>" level=<level> msg=<text>, where a value is bare
// when it is non-empty and made only of [A-Za-z0-9-./@^_+], otherwise quoted with escapes; "msg"
// is left out for an empty message. On a terminal the same records are written coloured.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace agent::base {

// In order of severity.
enum class LogLevel { kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LogLevelName(LogLevel level);

// Records above the threshold (less severe) are dropped; the default is kInfo.
void SetLogLevel(LogLevel threshold);
LogLevel GetLogLevel();
bool LogEnabled(LogLevel level);

// Sends records to `fd` (not owned). `quote_empty` controls how an empty value is written.
void SetLogOutput(int fd);
int GetLogOutput();
// Installs the key=value format with empty values quoted; before this runs an empty value is
// written bare (the state in which flag-parsing errors are reported).
void InstallLogFormat();

void LogMessage(LogLevel level, std::string_view message);

// Exit handlers run in the order added when the process ends through ExitProcess.
void AddExitHandler(std::function<void()> handler);
[[noreturn]] void ExitProcess(int status);

// The key=value line for one record, newline included (exposed for tests).
std::string FormatLogLine(std::string_view time, LogLevel level, std::string_view message,
                          bool quote_empty);
// A value as the key=value format writes it.
std::string FormatLogValue(std::string_view value, bool quote_empty);

template <typename... Args>
void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (LogEnabled(level)) LogMessage(level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kError, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarn(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogTrace(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kTrace, format, std::forward<Args>(args)...);
}
// Logs at fatal level and ends the process with status 1 (exit handlers first).
template <typename... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> format, Args&&... args) {
  LogMessage(LogLevel::kFatal, fmt::format(format, std::forward<Args>(args)...));
  ExitProcess(1);
}

}  // namespace agent::base
