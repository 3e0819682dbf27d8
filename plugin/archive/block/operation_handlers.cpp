/*
 * Supplies the process-wide default handlers and filter, plus a silent event handler. The two
 * event handlers answer questions alike, with zero and empty text, and differ in errors: one
 * traces them, the other only picks an answer from the level. The getters share one template that
 * creates an object on first use.
 */
#include "plugin/archive/block/operation_handlers.h"

#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

class DefaultEventHandler : public EventHandler {
 public:
  QueryAnswer QueryText() override { return {}; }
  // Tracing is the only effect; the answer 0 does not depend on the level.
  uint32_t ResolveError(const Common::Error& error, int32_t level) override {
    TraceError(level, error);
    return 0;
  }
  void Notify(uint32_t) override {}
  void ReportError(const Common::Error& error, int32_t level) override { TraceError(level, error); }
  uint32_t QueryFlag(uint32_t) override { return 0; }
};

class NoneEventHandler : public EventHandler {
 public:
  QueryAnswer QueryText() override { return {}; }
  uint32_t ResolveError(const Common::Error&, int32_t level) override { return level <= 3 ? 2 : 1; }
  void Notify(uint32_t) override {}
  void ReportError(const Common::Error&, int32_t) override {}
  uint32_t QueryFlag(uint32_t) override { return 0; }
};

// Each type `T` gets its own static, so getters for different types never share an object, while
// repeated calls of one getter return the same reference.
template <typename T>
T& ProcessWide() {
  static T instance;
  return instance;
}

}  // namespace

EventHandler& GetDefaultEventHandler() { return ProcessWide<DefaultEventHandler>(); }
EventHandler& GetNoneEventHandler() { return ProcessWide<NoneEventHandler>(); }
ProgressHandler& GetDefaultProgressHandler() { return ProcessWide<DefaultProgressHandler>(); }
Filter& GetDefaultFilter() { return ProcessWide<DefaultFilter>(); }

}  // namespace ArchiveApi
