/*
 * Keeps the bound of the living CommandScope in one process-wide slot: the constructor fills it,
 * the destructor empties it, and readers get a copy under the mutex.
 */
#include "agents/exec/command_scope.h"

#include <mutex>

namespace agent::exec {
namespace {

std::mutex g_mu;
std::optional<CommandBound> g_bound;

}  // namespace

CommandScope::CommandScope(base::ContextPtr ctx, base::Clock::duration per_call) {
  std::lock_guard lock(g_mu);
  g_bound = CommandBound{std::move(ctx), per_call};
}

CommandScope::~CommandScope() {
  std::lock_guard lock(g_mu);
  g_bound.reset();
}

std::optional<CommandBound> CurrentCommandBound() {
  std::lock_guard lock(g_mu);
  return g_bound;
}

}  // namespace agent::exec
