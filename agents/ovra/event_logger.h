#pragma once
// The event log: a file of JSON lines (see event.h) recording each top-level step of a command,
// a "started" line and a final "completed" or "failed" line with the step's duration and error
// code. The command that creates a logger owns it and closes it with CloseEvents; closers must
// not be called after that. A logger is used from one flow of control; each line is one append
// write to a file opened with synchronous writes, so processes that share the file never mix
// lines. Writing problems never change a step's outcome (Wrap turns them into warnings).
//
//   auto events = NewEventLogger(fs, "Agent", &version, "CPANEL", "110.0.5", path);
//   if (!events) return events.error();
//   Error err = (*events)->Wrap("backup", "backup_prepare", 5001000000, [&] { return Prepare(); });

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/ovra/event.h"
#include "agents/ovra/version_info.h"

namespace agent::ovra {

// The payload of an error that carries its own event code: every Wrap that the error passes
// through records this code instead of its own. Build it with WithErrorCode.
struct Error {
  std::int64_t ErrorCode = 0;
};

// An error with the text of `err` that carries `code`. Like the event log's error type it does
// not expose `err` as a cause: Is and As see only the code.
base::Error WithErrorCode(const base::Error& err, std::int64_t code);

// Finishes one started event: (error code, error or none) -> write error.
using EventCloser = std::function<base::Error(std::int64_t code, const base::Error& err)>;

inline constexpr char kEventsFileName[] = "events.log";

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  virtual base::Error Close() = 0;
  virtual Module GetModuleVersion() const = 0;
  virtual std::string GetVendorVersion() const = 0;
  // Writes the "started" line and returns the closer bound to it.
  virtual base::Result<EventCloser> StartEvent(std::string_view category, std::string_view action);
  // Runs `step` between a started and a final line and returns the step's error unchanged.
  virtual base::Error Wrap(std::string_view category, std::string_view action, std::int64_t code,
                           const std::function<base::Error()>& step);
  // Writes one line holding `event` as it stands, under this logger's module and vendor system.
  virtual base::Error WriteEvent(const Event& event) = 0;
};

// A logger for steps that must not wait for the identity: it keeps each line in memory, with
// the times its step really had, until WriteTo hands them to a logger that has the identity and
// the file. thaw records its release this way, since reading the panel's version takes a process
// start while the sites' writes wait. It has no identity of its own (empty module and vendor).
class PendingEventLogger final : public EventLogger {
 public:
  base::Error Close() override { return {}; }
  Module GetModuleVersion() const override { return {}; }
  std::string GetVendorVersion() const override { return {}; }
  base::Error WriteEvent(const Event& event) override;

  // Writes the kept lines through `target`, in their order; stops at the first failure.
  base::Error WriteTo(EventLogger& target) const;

 private:
  std::vector<Event> events_;
};

// The factory a panel integration hands to its commands: (file system, events file path; empty
// for the default beside the executable) -> logger.
using LoggerCbk = std::function<base::Result<std::unique_ptr<EventLogger>>(
    base::FileSystem& fs, const std::string& path)>;

// StartEvent, a failure logged as a warning and returned.
base::Result<EventCloser> StartEventOrWarn(EventLogger& logger, std::string_view category,
                                           std::string_view action);
// The final line of a started event as Wrap writes it: "completed" for an empty `step_err`, else
// "failed" with `code` (or the code the error carries); a writing failure is a warning. Nothing
// for a closer that is an error.
void EndEvent(const base::Result<EventCloser>& closer, std::string_view category,
              std::string_view action, std::int64_t code, const base::Error& step_err);

// Opens (creating with mode 0640, and its missing directories with 0770) the events file at
// `path`, or "events.log" beside the running executable when `path` is empty. Fails with "module
// information is not complete" or "vendor information is not complete" for a missing identity.
base::Result<std::unique_ptr<EventLogger>> NewEventLogger(
    base::FileSystem& fs, std::string module_name, const VersionInfo* version,
    std::string vendor_name, std::string vendor_version, const std::string& path);

// Closes the logger; a failure is logged as an error and not returned.
void CloseEvents(EventLogger& logger);

// The clock of the event log: the wall time for "received_at" and a steady reading for
// durations. Tests replace it; nullptr restores the real one.
struct EventClockReading {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};
void TEST_SetEventClock(std::function<EventClockReading()> clock);

}  // namespace agent::ovra
