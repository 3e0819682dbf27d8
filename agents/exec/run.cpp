/*
 * Runs a tool to its end and turns what it wrote and how it ended into a result, an error text or
 * a log line. The streams go either into one shared string or into a bounded buffer each, and the
 * variant that warns about standard error builds on the second form. Failures of a run pass
 * through FormatCommandError, which flattens the cause to text.
 */
#include "agents/exec/run.h"

#include <fmt/format.h>

#include "agents/base/strings.h"
#include "agents/exec/backend.h"

namespace agent::exec {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the UTF-8 sequence that `lead` starts (1 for anything that is not a lead byte).
std::size_t SequenceLength(unsigned char lead) {
  // Bytes from 0xf8 up fail this test and come out as 1 on the next line.
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

base::Result<std::string> RunCommand(const std::string& program, std::vector<std::string> args) {
  auto cmd = Command(program, std::move(args));
  std::string output;
  if (base::Error err = cmd->CombinedOutput(output)) {
    return FormatCommandError(*cmd, err, output, kCommandFailedMessage);
  }
  return output;
}

SplitOutput RunCommandSplit(const std::string& program, std::vector<std::string> args) {
  auto cmd = Command(program, std::move(args));
  LimitedBuffer out;
  LimitedBuffer err_out;
  cmd->stdout_to = &out;
  cmd->stderr_to = &err_out;
  const base::Error err = cmd->Run();
  // A copy, because the view points into err_out, which ends with this function.
  std::string error_output(base::TrimSpace(err_out.Bytes()));
  if (err) {
    // Built before the return, which moves error_output away.
    base::Error formatted = FormatCommandError(*cmd, err, error_output, kCommandFailedMessage);
    return {"", std::move(error_output), std::move(formatted)};
  }
  return {std::string(base::TrimSpace(out.Bytes())), std::move(error_output), {}};
}

base::Result<std::string> RunCommandLogStderr(const std::string& program,
                                              std::vector<std::string> args) {
  SplitOutput result = RunCommandSplit(program, std::move(args));
  if (result.error) return result.error;
  if (!result.error_output.empty()) {
    base::LogWarn("Command succeeded with stderr output: {}", result.error_output);
  }
  return std::move(result.output);
}

base::Error FormatCommandError(const Cmd& cmd, const base::Error& cause, std::string_view output,
                               std::string_view message) {
  if (!cause) return {};
  std::string text;
  if (!message.empty()) text = fmt::format("{}: ", message);
  text += fmt::format("Command '{}' failed with '{}'", cmd.String(), cause.Message());
  if (!output.empty()) {
    text += fmt::format(". Output: {}", output);
  } else {
    text += ". No output from the command";
  }
  return base::NewError(std::move(text));
}

std::string_view RuneTruncate(std::string_view bytes) {
  if (bytes.size() <= kLogOutputMaxBytes) return bytes;
  // A sequence has at most four bytes, so looking at the last four positions is enough. With 4095
  // letters and a two-byte character, position 4095 holds the lead byte, its end would be 4097,
  // and the cut falls at 4095.
  for (std::size_t pos = kLogOutputMaxBytes - 1; pos + 4 >= kLogOutputMaxBytes; --pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (IsContinuation(lead)) continue;
    const std::size_t end = pos + SequenceLength(lead);
    return bytes.substr(0, end <= kLogOutputMaxBytes ? end : pos);
  }
  // Four continuation bytes in a row are not UTF-8, so the cut is made at the limit itself.
  return bytes.substr(0, kLogOutputMaxBytes);
}

void LogCommandOutput(const LimitedBuffer& buffer, base::LogLevel level, std::string_view prefix) {
  if (buffer.Len() == 0) return;
  if (buffer.Received() <= kLogOutputMaxBytes) {
    base::Logf(level, "{} {}", prefix, buffer.Bytes());
    return;
  }
  base::Logf(level, "{} {}... [total {} bytes]", prefix, RuneTruncate(buffer.Bytes()),
             buffer.Received());
}

}  // namespace agent::exec
