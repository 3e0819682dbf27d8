#pragma once
// A bound on the outside tools a command runs: while a CommandScope lives, every process started
// without a context of its own is killed when the scope's context ends (SIGINT, SIGTERM) or once
// it has run for the scope's time limit, and its error says which ("time-out after 2m0s (signal:
// killed)", "interrupted (signal: killed)"). So a hanging panel tool can neither hang the command
// nor outlive its interruption. One scope at a time, installed by a command's run; processes may
// start on any thread while it lives. A `per_call` of zero sets no time limit.
//
//   exec::CommandScope tools(ctx, std::chrono::seconds(config.MysqlFreezeTimeout));
//   auto out = exec::RunCommand("whmapi1", {"listaccts", "--output=json"});  // bounded

#include <optional>

#include "agents/base/context.h"

namespace agent::exec {

class CommandScope {
 public:
  CommandScope(base::ContextPtr ctx, base::Clock::duration per_call);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;
};

struct CommandBound {
  base::ContextPtr ctx;
  base::Clock::duration per_call;
};

// The bound of the scope that lives, if any.
std::optional<CommandBound> CurrentCommandBound();

}  // namespace agent::exec
