// A named job registry that performs actions for clients and routes each completion to the
// client's handler, to the pool's default handler, or into the trace. HardShutdown blocks until
// every job of the pool has ended; it must not run on a thread those jobs need.
#pragma once

#include <memory>
#include <string>

#include "plugin/async/internal/job.h"
#include "plugin/async/internal/job_registry.h"

namespace Async {

class JobPool : public JobRegistry<std::shared_ptr<ActionHandler>>::CompletionHandler {
 public:
  // text: the pool's name, never null. default_handler may be null.
  JobPool(const Common::LineTag& site, const char* text, ActionHandler* default_handler);
  ~JobPool() override = default;

  // handler may be null: the default handler, or the trace, hears the completion.
  std::shared_ptr<Job> Perform(Action& action, std::shared_ptr<ActionHandler> handler);
  void Completed(const Common::Error& error,
                 const std::shared_ptr<ActionHandler>& handler) override;
  // Cancels every running job and waits for them; a failure is traced, never raised.
  void HardShutdown();

 private:
  const std::string text_;
  CommonDescriptiveEntity entity_;
  JobRegistry<std::shared_ptr<ActionHandler>> registry_;
  ActionHandler* const default_handler_;
};

}  // namespace Async
