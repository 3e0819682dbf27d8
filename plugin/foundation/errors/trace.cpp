/*
 * Sends trace messages to the registered sinks and to the host's tracer. The free trace functions
 * hand a message to one composite, which repeats it to each sink that admits its level. One of
 * these sinks is a binding registered during static initialisation; it forwards to the tracer that
 * Logging_GetTracer returns. TraceErrorToHost and its wrappers go to that tracer directly. The
 * level is atomic, but the sinks are kept without a lock, so registration must not overlap with
 * tracing.
 */
#include "plugin/foundation/errors/trace.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

// The registry of sinks. It exists only while a sink is registered.
class CompositeTraceLogic : public Common::TraceLogic {
 public:
  // Drops the message; the free functions call the overload with a line tag and pass null for it.
  void Trace(int32_t, uint16_t, uint16_t, const char16_t*) override {}
  void Trace(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
             const char16_t* text) override {
    // A sink must not unregister itself from within its own call, because erasing its entry would
    // invalidate this loop's iterator.
    for (Common::TraceLogic* sink : sinks_) {
      if (Admits(*sink, level)) sink->Trace(line_tag, level, facility, number, text);
    }
  }
  void TraceExtended(int32_t, uint16_t, uint16_t, const char16_t*, uint32_t, uint32_t) override {}
  void TraceExtended(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
                     const char16_t* text, uint32_t argument1, uint32_t argument2) override {
    for (Common::TraceLogic* sink : sinks_) {
      if (Admits(*sink, level)) {
        sink->TraceExtended(line_tag, level, facility, number, text, argument1, argument2);
      }
    }
  }
  void TraceError(int32_t, const Common::Error&) override {}
  void TraceError(const void* line_tag, int32_t level, const Common::Error& error) override {
    for (Common::TraceLogic* sink : sinks_) {
      if (Admits(*sink, level)) sink->TraceError(line_tag, level, error);
    }
  }
  bool WantsAllRecords() override { return false; }

  // A sink added twice is held once, so a single removal takes it out.
  void Add(Common::TraceLogic* sink) { sinks_.insert(sink); }
  void Remove(Common::TraceLogic* sink) { sinks_.erase(sink); }
  bool IsEmpty() const { return sinks_.empty(); }

 private:
  // With the threshold at 2, levels 2 and 3 pass and 1 does not, unless the sink wants all
  // records.
  static bool Admits(Common::TraceLogic& sink, int32_t level) {
    return sink.WantsAllRecords() || level >= GetTraceLevel();
  }

  // The sinks are not owned. They are ordered by address, so the order of calls need not be that
  // of registration.
  std::set<Common::TraceLogic*, std::less<Common::TraceLogic*>> sinks_;
};

CompositeTraceLogic* composite = nullptr;
std::atomic<int32_t> trace_level{kInitialTraceLevel};

// The module's binding, registered during static initialisation and destroyed at exit.
int binding_count = 0;

struct ModuleBinding {
  ModuleBinding() {
    if (binding_count++ == 0) binding.Register();
  }
  Logging::Bind binding;
};

ModuleBinding module_binding;

uint32_t ZeroExtend(uint16_t value) { return value; }

}  // namespace

namespace Logging {

// The registry holds a plain pointer, so a registered binding must leave it before its memory
// goes.
Bind::~Bind() {
  if (registered_) UnregisterTraceLogic(this);
}

void Bind::Register() {
  RegisterTraceLogic(this);
  registered_ = true;
}

void Bind::Trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) {
  Trace(nullptr, level, facility, number, text);
}

void Bind::Trace(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
                 const char16_t* text) {
  // Asked for on each call instead of being kept. When it is null, the message is dropped.
  LoggingTracer* tracer = Logging_GetTracer();
  if (tracer != nullptr) {
    tracer->Trace(tracer, line_tag, level, ZeroExtend(facility), ZeroExtend(number), text);
  }
}

void Bind::TraceExtended(int32_t level, uint16_t facility, uint16_t number, const char16_t* text,
                         uint32_t argument1, uint32_t argument2) {
  TraceExtended(nullptr, level, facility, number, text, argument1, argument2);
}

void Bind::TraceExtended(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
                         const char16_t* text, uint32_t argument1, uint32_t argument2) {
  LoggingTracer* tracer = Logging_GetTracer();
  if (tracer != nullptr) {
    tracer->TraceExtended(tracer, line_tag, level, ZeroExtend(facility), ZeroExtend(number), text,
                          argument1, argument2);
  }
}

void Bind::TraceError(int32_t level, const Common::Error& error) {
  TraceError(nullptr, level, error);
}

void Bind::TraceError(const void* line_tag, int32_t level, const Common::Error& error) {
  LoggingTracer* tracer = Logging_GetTracer();
  if (tracer != nullptr) tracer->TraceError(tracer, line_tag, level, &error);
}

}  // namespace Logging

void RegisterTraceLogic(Common::TraceLogic* sink) {
  if (composite == nullptr) composite = new CompositeTraceLogic;
  composite->Add(sink);
}

void UnregisterTraceLogic(Common::TraceLogic* sink) {
  if (composite == nullptr) return;
  composite->Remove(sink);
  if (composite->IsEmpty()) {
    delete composite;
    composite = nullptr;
  }
}

// Relaxed order is enough because the level guards no other data; another thread may see the
// change a little later.
void SetTraceLevel(int32_t level) { trace_level.store(level, std::memory_order_relaxed); }

int32_t GetTraceLevel() { return trace_level.load(std::memory_order_relaxed); }

void TraceText(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) {
  if (composite != nullptr) composite->Trace(nullptr, level, facility, number, text);
}

void TraceAnsiText(int32_t level, uint16_t facility, uint16_t number, const char* text) {
  // Owns the converted text and frees it after the call, so a sink that keeps the text needs its
  // own copy.
  std::unique_ptr<char16_t[]> wide(WidenAnsiText(text));
  TraceText(level, facility, number, wide.get());
}

void TraceError(int32_t level, const Common::Error& error) {
  if (composite != nullptr) composite->TraceError(nullptr, level, error);
}

// Ignores both the trace level and the sinks. The result tells whether `error` holds an error, not
// whether it was traced: without a tracer it is still true.
bool TraceErrorToHost(int32_t level, const Common::Error& error) {
  if (!error.HasError()) return false;
  LoggingTracer* tracer = Logging_GetTracer();
  if (tracer != nullptr) tracer->TraceError(tracer, nullptr, level, &error);
  return true;
}

bool TraceErrorAsDebug(const Common::Error& error) { return TraceErrorToHost(1, error); }

bool TraceErrorAsWarning(const Common::Error& error) { return TraceErrorToHost(3, error); }
