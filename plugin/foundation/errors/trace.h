// Tracing: the module's registry of trace sinks, its level threshold and the binding to the host's
// tracer. Module code traces through `TraceText`, `TraceAnsiText` and `TraceError`; every record
// reaches each sink that wants all records, the others only at or above the threshold. The one
// sink of the module, `Logging::Bind`, forwards to the host's logging library.
//
// Thread-safety: tracing takes no lock; sinks are only registered and removed during static
// initialisation and exit. Tracing never reports failure to its caller.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/system/non_copyable.h"

namespace Common {

// A trace sink. Levels run from 1 (verbose) to 5 (assertion reports).
class TraceLogic : public NonCopyable {
 public:
  virtual ~TraceLogic() = default;
  virtual void Trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) = 0;
  virtual void Trace(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
                     const char16_t* text) = 0;
  virtual void TraceExtended(int32_t level, uint16_t facility, uint16_t number,
                             const char16_t* text, uint32_t argument1, uint32_t argument2) = 0;
  virtual void TraceExtended(const void* line_tag, int32_t level, uint16_t facility,
                             uint16_t number, const char16_t* text, uint32_t argument1,
                             uint32_t argument2) = 0;
  virtual void TraceError(int32_t level, const Common::Error& error) = 0;
  virtual void TraceError(const void* line_tag, int32_t level, const Common::Error& error) = 0;
  // True when the sink takes records below the threshold too.
  virtual bool WantsAllRecords() = 0;
};

}  // namespace Common

namespace Logging {

// Forwards every record to the host's tracer (`Logging_GetTracer`, fetched anew for each record).
class Bind : public Common::TraceLogic {
 public:
  Bind() = default;
  ~Bind() override;

  void Trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) override;
  void Trace(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
             const char16_t* text) override;
  void TraceExtended(int32_t level, uint16_t facility, uint16_t number, const char16_t* text,
                     uint32_t argument1, uint32_t argument2) override;
  void TraceExtended(const void* line_tag, int32_t level, uint16_t facility, uint16_t number,
                     const char16_t* text, uint32_t argument1, uint32_t argument2) override;
  void TraceError(int32_t level, const Common::Error& error) override;
  void TraceError(const void* line_tag, int32_t level, const Common::Error& error) override;
  bool WantsAllRecords() override { return true; }

  // Registers this binding with the module's registry; it unregisters when destroyed.
  void Register();

 private:
  bool registered_ = false;
};

}  // namespace Logging

void RegisterTraceLogic(Common::TraceLogic* sink);
void UnregisterTraceLogic(Common::TraceLogic* sink);

inline constexpr int32_t kInitialTraceLevel = 2;
void SetTraceLevel(int32_t level);
int32_t GetTraceLevel();

void TraceText(int32_t level, uint16_t facility, uint16_t number, const char16_t* text);
void TraceAnsiText(int32_t level, uint16_t facility, uint16_t number, const char* text);
void TraceError(int32_t level, const Common::Error& error);

// Straight to the host's tracer at `level` when `error` has a record with a code; true when it
// traced. Never throws: for destructors and callbacks that swallow errors.
bool TraceErrorToHost(int32_t level, const Common::Error& error);
// The same at level 1 (debug).
bool TraceErrorAsDebug(const Common::Error& error);
// The same at level 3 (warning).
bool TraceErrorAsWarning(const Common::Error& error);
