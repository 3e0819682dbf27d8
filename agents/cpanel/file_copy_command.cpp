/*
 * Registers the file-copy command and carries its one argument through to the copy engine. pre_run
 * fills the input from the flag, then run decodes that text into parameters and starts the copy.
 * The order matters: before pre_run the input's text is still empty.
 */
#include "agents/cpanel/file_copy_command.h"

#include <memory>

#include "agents/base/base64.h"
#include "agents/base/log.h"
#include "agents/base/signals.h"
#include "agents/fscopy/sync.h"

namespace agent::cpanel {
namespace {

constexpr char kArgumentsHelp[] =
    "Specify recovery Arguments as a JSON: base64 encoded or a plain string";

}  // namespace

void DecodeConfig(core::ConfigDecoder& d, FileCopyInput& c) { d.String("arguments", c.Arguments); }

base::Result<fscopy::Parameters> NewFileCopyConfig(std::string_view arguments) {
  base::LogDebug("received arguments: {}", arguments);
  const std::string text = base::DecodeBase64OrPlain(arguments);
  auto params = fscopy::DecodeParameters(text);
  if (!params) return base::Wrap(params.error(), "unmarshal failed");
  return params;
}

base::Error RunFileCopy(const base::ContextPtr& ctx, base::FileSystem& fs,
                        const FileCopyInput& input) {
  auto params = NewFileCopyConfig(input.Arguments);
  if (!params) return params.error();
  return fscopy::Sync(ctx, fs, *params);
}

core::Command& NewFileCopyCommand(core::AgentCommand& root, base::FileSystem& fs) {
  core::Command& cmd = root.AddCommand("file-copy", "Copy files from one location to another");
  cmd.StringFlag("arguments", "{}", kArgumentsHelp);
  // Both callbacks outlive this function, so they share ownership of the input; fs is only
  // referenced.
  auto input = std::make_shared<FileCopyInput>();
  cmd.pre_run = [input](core::Command& c) { return core::InitConfig(c, *input, {}); };
  cmd.run = [input, &fs](core::Command&) {
    return base::RunUntilSignal(base::Context::Background(), [&](const base::ContextPtr& ctx) {
      return RunFileCopy(ctx, fs, *input);
    });
  };
  return cmd;
}

}  // namespace agent::cpanel
