#pragma once
// Events whose outcome a later step decides: the databases of a restore's first pass are restored
// only once its phase two has put them in place. Each step runs inside a started event; one that
// fails ends at once, "failed"; one that succeeds stays open until Finish ends it with the outcome
// of the step that completes it. Those that no Finish ends (the run stopped in between) end
// "failed" with kStoppedBeforeFinish on destruction. One flow of control; the logger must outlive
// the object and stay open until it is destroyed.
//
//   HeldEvents held(events);
//   if (Error err = held.Run("restore", "restore_databases", code, [&] { return FirstPass(); }))
//     return err;
//   Error err = PhaseTwo();
//   held.Finish(err);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/ovra/event_logger.h"

namespace agent::ovra {

// The error of a held event that no Finish ended.
extern const base::Error kStoppedBeforeFinish;

class HeldEvents {
 public:
  explicit HeldEvents(EventLogger& logger) : logger_(logger) {}
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;

  // Runs `step` between a started line and, when it fails, its "failed" line; returns its error.
  base::Error Run(std::string_view category, std::string_view action, std::int64_t code,
                  const std::function<base::Error()>& step);

  // Ends every held event, in the order started: "completed" for an empty `err`, else "failed"
  // with it.
  void Finish(const base::Error& err);

 private:
  struct Held {
    std::string category;
    std::string action;
    std::int64_t code = 0;
    base::Result<EventCloser> closer;
  };

  EventLogger& logger_;
  std::vector<Held> held_;
};

}  // namespace agent::ovra
