#pragma once
// Running a tool to completion through the process-wide backend and shaping its output and error.
// None of these sets a working directory, an environment or an input (the null device), and none
// logs the command line: callers that want it logged do so themselves. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/log.h"
#include "agents/base/result.h"
#include "agents/exec/cmd.h"
#include "agents/exec/limited_buffer.h"

namespace agent::exec {

inline constexpr char kCommandFailedMessage[] = "Command execution failed";
// How much of a captured output LogCommandOutput writes.
inline constexpr std::size_t kLogOutputMaxBytes = 4096;

// Standard output and error of a tool, each trimmed of surrounding white space.
struct [[nodiscard]] SplitOutput {
  std::string output;
  std::string error_output;
  base::Error error;
};

// Runs the tool with standard output and error interleaved. On success all of it (unbounded:
// meant for tools with short output); on failure no output and FormatCommandError's error.
base::Result<std::string> RunCommand(const std::string& program,
                                     std::vector<std::string> args = {});

// Runs the tool with each stream captured in a LimitedBuffer. On failure `output` is empty and
// `error_output` is kept.
SplitOutput RunCommandSplit(const std::string& program, std::vector<std::string> args = {});

// RunCommandSplit, warning about standard error output of a tool that succeeded; returns the
// trimmed standard output.
base::Result<std::string> RunCommandLogStderr(const std::string& program,
                                              std::vector<std::string> args = {});

// "<message>: Command '<cmd>' failed with '<cause>'. Output: <output>" (". No output from the
// command" when the output is empty; no "<message>: " when the message is empty). Empty when
// `cause` is. The cause is text only: the result does not wrap it.
base::Error FormatCommandError(const Cmd& cmd, const base::Error& cause, std::string_view output,
                               std::string_view message = {});

// Logs what `buffer` captured at `level`: "<prefix> <content>", or, beyond kLogOutputMaxBytes
// received, "<prefix> <first bytes>... [total <received> bytes]". Nothing for an empty buffer.
void LogCommandOutput(const LimitedBuffer& buffer, base::LogLevel level, std::string_view prefix);

// The first at most kLogOutputMaxBytes of `bytes`, not ending inside a UTF-8 sequence.
std::string_view RuneTruncate(std::string_view bytes);

}  // namespace agent::exec
