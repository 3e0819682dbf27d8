/*
 * Runs steps inside started events and keeps the closers of those that succeed, until Finish or
 * the destructor ends them all with one shared outcome.
 */
#include "agents/ovra/held_events.h"

namespace agent::ovra {

const base::Error kStoppedBeforeFinish =
    base::NewError("the restore stopped before this step's work was put in place");

HeldEvents::~HeldEvents() {
  if (!held_.empty()) Finish(kStoppedBeforeFinish);
}

base::Error HeldEvents::Run(std::string_view category, std::string_view action, std::int64_t code,
                            const std::function<base::Error()>& step) {
  auto closer = StartEventOrWarn(logger_, category, action);
  base::Error err = step();
  if (err) {
    EndEvent(closer, category, action, code, err);
    return err;
  }
  held_.push_back({std::string(category), std::string(action), code, std::move(closer)});
  return {};
}

void HeldEvents::Finish(const base::Error& err) {
  // The list is emptied before the events end, so a second Finish or the destructor finds nothing
  // left to end twice.
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (const Held& h : held) EndEvent(h.closer, h.category, h.action, h.code, err);
}

}  // namespace agent::ovra
