// What a failed agent run tells the host: the agent's own fatal record and where its log is. The
// agents end a failed command with one record "time=... level=fatal msg=..." on their log (the
// file of "--log-output") and on standard error, or on standard error alone when that file
// cannot be opened or the command line is refused. Everything here is read from outside the plug-in
// and bounded; nothing raises.
//
//   const uint64_t start = AgentLogEnd(log);
//   ... the agent runs and fails with `error` ...
//   throw AddAgentCause(error, output, log, start);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hostcommon/error.h"

namespace AppBackup::Tarvo {

// How much of the end of the log's new part is searched for the fatal record.
inline constexpr size_t kAgentLogTailBytes = 64 * 1024;
// How much of the agent's message an error quotes.
inline constexpr size_t kAgentMessageBytes = 1024;

// The size of the log at `path` now; 0 when it is missing or cannot be read.
uint64_t AgentLogEnd(const std::string& path);

// What the log at `path` holds past `start` (from its beginning when it is now shorter, as after
// a rotation), at most the last kAgentLogTailBytes of it; empty when it cannot be read.
std::string ReadAgentLogSince(const std::string& path, uint64_t start);

struct AgentFailure {
  std::string fatal;       // the last fatal record's message; empty when there is none
  std::string last_error;  // the message of the last error record before it, if any
};

// The last fatal record of `text` and the last error record before it (an agent may end with a
// fatal record that only points back at the error, "check logs above"). Messages have their
// quoting undone for quotes, backslashes, line breaks and tabs (other escapes stay as written),
// and come as lines: blank lines dropped, the names of the agent's runtime functions that raised
// an error ("strconv.ParseInt: ") left out, no final full stop; they are cut to kAgentMessageBytes
// at a character's start with "..." added.
AgentFailure FindAgentFailure(std::string_view text);

// `error` (a failed run of an agent that logs to `log`) with the same code and its text followed by
// the agent's fatal message and the last error before it, taken from `output`, else (or when the
// output holds only the log's own fatal record) from what the run added to the log past
// `log_start`, and by the log's path. The runner's quote of the last output line goes when that
// line is the fatal record itself.
Common::Error AddAgentCause(const Common::Error& error, const std::string& output,
                            const std::string& log, uint64_t log_start);

}  // namespace AppBackup::Tarvo
