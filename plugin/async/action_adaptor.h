// An action whose Perform calls a bound function with the handler: how the framework turns a
// shutdown, a barrier abort or a time-out into an `Action`.
#pragma once

#include <functional>
#include <memory>

#include "plugin/async/internal/job.h"

namespace Async::Detail {

class ActionAdaptor : public Action {
 public:
  using Call = std::function<std::shared_ptr<Job>(ActionHandler&)>;
  explicit ActionAdaptor(Call call) : call_(std::move(call)) {}
  std::shared_ptr<Job> Perform(ActionHandler& handler) override { return call_(handler); }

 private:
  Call call_;
};

}  // namespace Async::Detail
