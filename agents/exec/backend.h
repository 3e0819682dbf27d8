#pragma once
// The process backend: the single seam through which the agents create processes. The process-
// wide backend is the operating system's (Os) unless a test installs another with
// TEST_SetBackend before any command runs; it is only read afterwards.

#include <memory>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/result.h"
#include "agents/exec/cmd.h"

namespace agent::exec {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args) = 0;
  // As Command; the process is killed when `ctx` ends before it does.
  virtual std::unique_ptr<Cmd> CommandContext(base::ContextPtr ctx, std::string name,
                                              std::vector<std::string> args) = 0;
  // The executable Command would run for `name`, or the lookup error.
  virtual base::Result<std::string> LookPath(const std::string& name) = 0;
};

// The operating system's backend; stateless.
class Os final : public Backend {
 public:
  std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args) override;
  std::unique_ptr<Cmd> CommandContext(base::ContextPtr ctx, std::string name,
                                      std::vector<std::string> args) override;
  base::Result<std::string> LookPath(const std::string& name) override;
};

// The process-wide backend.
Backend& CurrentBackend();
// Installs `backend` (not owned) as the process-wide backend; nullptr restores Os.
void TEST_SetBackend(Backend* backend);

// Shorthands for the process-wide backend's operations.
std::unique_ptr<Cmd> Command(std::string name, std::vector<std::string> args = {});
std::unique_ptr<Cmd> CommandContext(base::ContextPtr ctx, std::string name,
                                    std::vector<std::string> args = {});
base::Result<std::string> LookPath(const std::string& name);

}  // namespace agent::exec
