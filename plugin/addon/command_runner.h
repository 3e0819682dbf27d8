// Running the agents and scripts of the hosting snapshot, and the small helpers around it: logging
// long output in chunks, the last output line, reading a whole metadata file.
#pragma once

#include <string>

#include "platform/hostcommon/error.h"

class i_dir;

namespace AppBackup::Tarvo {

// Where command output goes.
inline constexpr const char* kCommandOutputLog = "tarvo_addon";
inline constexpr uint32_t kCommandFailedErrorCode = 0x3fd0002;
inline constexpr uint32_t kFileNotFoundErrorCode = 0x2bf0014;

// Runs `command` through "/bin/bash -c" without the loader variables; `output` receives what it
// wrote. A non-zero exit status, or none, gives 0x3fd0002 quoting the command, the status and the
// last output line; the error is traced at level 3, never raised.
Common::Error CreateProcessWaitCollectOutProcessError(const std::string& command,
                                                      std::string& output);
Common::Error CreateProcessWaitProcessError(const std::string& command);

// Logs `output` under "tarvo_addon" in buffers of at most 8192 bytes, cut at line ends where it
// has them.
void LogLongOutput(const std::string& output, int level);
// What a failed command's error adds for `output`: its last line quoted, where the rest is logged;
// empty for no output.
std::u16string LastOutputLineText(const std::string& output);
// The last line with any byte other than CR and LF; empty when there is none.
std::string GetLastOutputLine(const std::string& output);
// The most of a command's output line that an error quotes.
inline constexpr size_t kQuotedOutputBytes = 1024;
// `text` when it has at most `bytes` bytes, else its first bytes up to a UTF-8 character's start
// at or before `bytes`, followed by "...".
std::string CutForMessage(std::string text, size_t bytes = kQuotedOutputBytes);
// Reads the whole file at `path` below `directory` into `content`.
Common::Error ReadMetadata(i_dir& directory, const std::u16string& path, std::string& content);
bool HasGzipMagic(const std::string& bytes);

}  // namespace AppBackup::Tarvo
