/*
 * Routes process creation through one replaceable backend: the free functions forward to
 * CurrentBackend, which yields the installed one or a shared Os. Os only builds a Cmd; nothing
 * runs until that is started.
 */
#include "agents/exec/backend.h"

#include "agents/exec/internal/look_path.h"

namespace agent::exec {
namespace {

Os& OsBackend() {
  static Os os;
  return os;
}

Backend* g_backend = nullptr;

}  // namespace

// A failed lookup is not reported here: Cmd keeps the error and Start returns it. With no context
// given, Start takes up the current command bound, if there is one.
std::unique_ptr<Cmd> Os::Command(std::string name, std::vector<std::string> args) {
  return std::make_unique<Cmd>(std::move(name), std::move(args));
}

std::unique_ptr<Cmd> Os::CommandContext(base::ContextPtr ctx, std::string name,
                                        std::vector<std::string> args) {
  return std::make_unique<Cmd>(std::move(name), std::move(args), std::move(ctx));
}

base::Result<std::string> Os::LookPath(const std::string& name) {
  return internal::LookPathOs(name);
}

Backend& CurrentBackend() { return g_backend != nullptr ? *g_backend : OsBackend(); }

void TEST_SetBackend(Backend* backend) { g_backend = backend; }

std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args) {
  return CurrentBackend().Command(std::move(name), std::move(args));
}

std::unique_ptr<Cmd> CommandContext(base::ContextPtr ctx, std::string name,
                                    std::vector<std::string> args) {
  return CurrentBackend().CommandContext(std::move(ctx), std::move(name), std::move(args));
}

base::Result<std::string> LookPath(const std::string& name) {
  return CurrentBackend().LookPath(name);
}

}  // namespace agent::exec
