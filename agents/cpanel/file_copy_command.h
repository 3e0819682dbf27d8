#pragma once
// "file-copy": copies one file tree onto another with the parallel tree-copy engine. The caller
// passes the request as JSON (plain or standard base64) in --arguments; SIGINT and SIGTERM
// cancel the copy. Reads no configuration file and writes no event-log lines. Main thread.

#include <string>
#include <string_view>

#include "agents/base/context.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/config/command.h"
#include "agents/core/config/config.h"
#include "agents/fscopy/parameters.h"

namespace agent::cpanel {

struct FileCopyInput {
  std::string Arguments;  // arguments: the request, JSON plain or base64
};
void DecodeConfig(core::ConfigDecoder& d, FileCopyInput& c);

// Registers the command on `root`; `fs` must outlive it.
core::Command& NewFileCopyCommand(core::AgentCommand& root, base::FileSystem& fs);

// The request from the --arguments text: standard base64 when it decodes as such, else plain.
base::Result<fscopy::Parameters> NewFileCopyConfig(std::string_view arguments);

// Decodes the request and runs the copy under `ctx`.
base::Error RunFileCopy(const base::ContextPtr& ctx, base::FileSystem& fs,
                        const FileCopyInput& input);

}  // namespace agent::cpanel
