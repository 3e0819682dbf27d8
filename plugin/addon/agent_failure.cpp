#include "plugin/addon/agent_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "plugin/addon/command_runner.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup::Tarvo {
namespace {

constexpr uint64_t kSiteConstant = 0x4E81B2D7096C3FA5;
constexpr std::string_view kRecordStart = "time=";
constexpr std::string_view kLevelKey = " level=";

// One value of a record line starting at `at`, which is moved past it: bare up to the next blank,
// or quoted with backslash escapes. False for a quoted value that never closes.
bool TakeValue(std::string_view line, size_t& at, std::string& value) {
  value.clear();
  if (at >= line.size() || line[at] != '"') {
    const size_t end = std::min(line.find(' ', at), line.size());
    value = line.substr(at, end - at);
    at = end;
    return true;
  }
  for (++at; at < line.size();) {
    const char c = line[at++];
    if (c == '"') return true;
    if (c == '\\' && at < line.size()) {
      const char escaped = line[at++];
      if (escaped == 'n') {
        value += '\n';
        continue;
      }
      if (escaped == 't') {
        value += '\t';
        continue;
      }
      if (escaped != '"' && escaped != '\\') value += '\\';
      value += escaped;
      continue;
    }
    value += c;
  }
  return false;
}

// The "msg" of a record line of `level` (empty when it has none); false when the line is no such
// record.
bool ParseRecord(std::string_view line, std::string_view level, std::string& message) {
  if (!line.starts_with(kRecordStart)) return false;
  const size_t marker = line.find(kLevelKey);
  if (marker == std::string_view::npos ||
      line.substr(marker + kLevelKey.size()).substr(0, level.size()) != level) {
    return false;
  }
  std::string found_level;
  std::string value;
  message.clear();
  for (size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    const size_t equals = line.find('=', at);
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(at, equals - at);
    if (key.find(' ') != std::string_view::npos) return false;
    at = equals + 1;
    if (!TakeValue(line, at, value)) return false;
    if (key == "level") found_level = value;
    if (key == "msg") message = value;
  }
  return found_level == level;
}

bool IsLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsIdentifier(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z') || c == '_'; }

// The length of a Go function's name and its ": " at `at` ("strconv.ParseInt: "), else 0: the
// agents pass the errors of their runtime on with the function that raised them, which tells an
// operator nothing.
size_t InternalPrefixLength(std::string_view line, size_t at) {
  if (at > 0 && IsIdentifier(line[at - 1])) return 0;
  size_t end = at;
  if (end >= line.size() || !(line[end] >= 'a' && line[end] <= 'z')) return 0;
  while (end < line.size() && IsLower(line[end])) ++end;
  if (end >= line.size() || line[end] != '.') return 0;
  ++end;
  if (end >= line.size() || !(line[end] >= 'A' && line[end] <= 'Z')) return 0;
  while (end < line.size() && IsIdentifier(line[end])) ++end;
  if (line.substr(end, 2) != ": ") return 0;
  return end + 2 - at;
}

// The message as lines: each line without trailing blanks or runtime function names, blank lines
// dropped (the agents set a list off with one), no final full stop; at most kAgentMessageBytes.
std::string Bounded(std::string_view message) {
  std::string out;
  for (size_t start = 0; start <= message.size();) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string line;
    for (size_t at = start; at < end;) {
      const size_t internal = InternalPrefixLength(message.substr(0, end), at);
      if (internal != 0) {
        at += internal;
        continue;
      }
      line += message[at++];
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.pop_back();
    }
    if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
    start = end + 1;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return CutForMessage(std::move(out), kAgentMessageBytes);
}

}  // namespace

uint64_t AgentLogEnd(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<uint64_t>(status.st_size);
}

std::string ReadAgentLogSince(const std::string& path, uint64_t start) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::string();
  std::string text;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (start > size) start = 0;
    if (size - start > kAgentLogTailBytes) start = size - kAgentLogTailBytes;
    text.resize(size - start);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  return text;
}

AgentFailure FindAgentFailure(std::string_view text) {
  AgentFailure failure;
  bool fatal_found = false;
  std::string message;
  size_t end = text.size();
  while (end > 0) {
    const size_t newline = text.rfind('\n', end - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fatal_found && ParseRecord(line, "fatal", message)) {
      failure.fatal = Bounded(std::move(message));
      if (failure.fatal.empty()) return failure;
      fatal_found = true;
    } else if (fatal_found && ParseRecord(line, "error", message)) {
      failure.last_error = Bounded(std::move(message));
      if (!failure.last_error.empty()) return failure;
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return failure;
}

Common::Error AddAgentCause(const Common::Error& error, const std::string& output,
                            const std::string& log, uint64_t log_start) {
  std::u16string text = error.GetText();
  AgentFailure failure = FindAgentFailure(output);
  if (!failure.fatal.empty()) {
    // A last output line the runner quoted that is the agent's raw record gives way to its
    // message, which follows as lines.
    const std::u16string quoted = LastOutputLineText(output);
    if (!FindAgentFailure(GetLastOutputLine(output)).fatal.empty() && text.ends_with(quoted)) {
      text.resize(text.size() - quoted.size());
    }
  }
  // An agent that logs to a file writes its fatal record on standard error as well; the errors
  // before it are in the log alone.
  if (failure.fatal.empty() || failure.last_error.empty()) {
    AgentFailure logged = FindAgentFailure(ReadAgentLogSince(log, log_start));
    if (failure.fatal.empty() || logged.fatal == failure.fatal) failure = std::move(logged);
  }
  if (!text.empty() && text.back() != u'.') text += u'.';
  if (!failure.fatal.empty()) {
    text += FormatMessageWithText(GetMessageText(kMsgAgentFatalError), failure.fatal.c_str());
  }
  if (!failure.last_error.empty()) {
    text += FormatMessageWithText(GetMessageText(kMsgAgentLastError), failure.last_error.c_str());
  }
  text += FormatMessageWithText(GetMessageText(kMsgAgentLogPath), log.c_str());
  return InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), error.GetCode(), text.c_str());
}

}  // namespace AppBackup::Tarvo
