// An event handler for tests that only care what an operation reports: its questions are
// answered as the silent handler would.
#pragma once

#include <cstdint>

#include "plugin/archive/block/operation_handlers.h"

namespace ArchiveApi::testing {

class ReportOnlyEventHandler : public EventHandler {
 public:
  QueryAnswer QueryText() override { return {}; }
  uint32_t ResolveError(const Common::Error& error, int32_t level) override {
    return GetNoneEventHandler().ResolveError(error, level);
  }
  void Notify(uint32_t) override {}
  uint32_t QueryFlag(uint32_t) override { return 0; }
};

}  // namespace ArchiveApi::testing
