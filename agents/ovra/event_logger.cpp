/*
 * Records a step as a started line and a final line in an append-only file. StartEvent reads the
 * clock, writes the first line through the virtual WriteEvent and returns a closer that remembers
 * the start; the closer runs Finish, which works out label and duration and writes the last line.
 * Wrap puts StartEventOrWarn, the step and EndEvent in a row, so that logging failures end as
 * warnings. The file logger syncs after a write unless log syncing is deferred, and then leaves
 * the rest to Close. The replaceable clock is shared by all loggers of the process.
 */
#include "agents/ovra/event_logger.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "agents/base/log.h"
#include "agents/base/log_sync.h"

namespace agent::ovra {
namespace {

// The umask still narrows both modes: under 027 a new directory gets 0750, while the file keeps
// 0640.
constexpr mode_t kEventsDirMode = 0770;
constexpr mode_t kEventsFileMode = 0640;

std::mutex g_clock_mu;
std::function<EventClockReading()> g_test_clock;

EventClockReading Now() {
  {
    // The lock is held while the test clock runs, which keeps its readings in sequence; that clock
    // must not call TEST_SetEventClock, which takes the same mutex.
    std::lock_guard lock(g_clock_mu);
    if (g_test_clock) return g_test_clock();
  }
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "/a/b/events.log" gives "/a/b", "/events.log" gives "/" and a bare "events.log" gives ".", so
// the result is never empty.
std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<std::string> ExecutableDir() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::SystemError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating zero and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<std::size_t>(n));
  return DirOf(buf);
}

// Each line is on the disk when WriteEvent returns, as the log's are, and deferred as the log's
// are while a command defers them (log_sync.h).
class FileEventLogger final : public EventLogger {
 public:
  FileEventLogger(Module module, VendorSystem vendor, std::unique_ptr<base::File> file)
      : module_(std::move(module)), vendor_(std::move(vendor)), file_(std::move(file)) {}

  base::Error Close() override {
    base::Error err;
    if (unsynced_) {
      if (base::LogSyncDeferred()) {
        base::StartWriteback(file_->Fd());
      } else {
        // A failed sync does not keep the file open: it is closed below in either case, and the
        // sync's error is the one returned.
        err = file_->Sync();
      }
      unsynced_ = false;
    }
    base::Error close_err = file_->Close();
    return err ? err : close_err;
  }
  Module GetModuleVersion() const override { return module_; }
  std::string GetVendorVersion() const override { return vendor_.Version; }
  base::Error WriteEvent(const Event& event) override {
    // A failed write leaves unsynced_ as it was, so an earlier deferred line is still dealt with
    // by Close.
    if (base::Error err = file_->Write(EncodeEventLine(module_, vendor_, event))) return err;
    unsynced_ = true;
    if (base::LogSyncDeferred()) return {};
    // Cleared before the sync, so a failure is reported to this caller and Close does not try
    // again.
    unsynced_ = false;
    return file_->Sync();
  }

 private:
  const Module module_;
  const VendorSystem vendor_;
  std::unique_ptr<base::File> file_;
  bool unsynced_ = false;
};

// The final line of an event started at `start`.
base::Error Finish(EventLogger& logger, const std::string& category, const std::string& action,
                   const EventClockReading& start, std::int64_t code, const base::Error& err) {
  Event event;
  if (err) event.ErrorMessage = err.Message().substr(0, kMaxErrorMessageBytes);
  // A nonzero code means failed, even without an error. Code zero means completed without an error
  // and is refused with one; the refusal writes nothing, so the started line stays without an end.
  if (code != 0) {
    event.Label = kLabelFailed;
  } else if (!err) {
    event.Label = kLabelCompleted;
  } else {
    return base::NewError("an error must be provided along with an error code");
  }
  const EventClockReading now = Now();
  event.ReceivedAt = UnixSeconds(now.wall);
  event.Category = category;
  event.Action = action;
  // Taken from the steady clock, so setting the system time during a step does not distort it; 1.5
  // s gives 1500000.
  event.Value =
      std::chrono::duration_cast<std::chrono::microseconds>(now.steady - start.steady).count();
  event.ErrorCode = code;
  return logger.WriteEvent(event);
}

}  // namespace

base::Result<EventCloser> EventLogger::StartEvent(std::string_view category,
                                                  std::string_view action) {
  const EventClockReading start = Now();
  Event event;
  event.ReceivedAt = UnixSeconds(start.wall);
  event.Category = category;
  event.Action = action;
  event.Label = kLabelStarted;
  if (base::Error err = WriteEvent(event)) return err;
  // The closer owns copies of both names, since the views may be gone when it runs, but it holds
  // the logger by plain pointer, so the logger must outlive it.
  return EventCloser([this, category = std::string(category), action = std::string(action), start](
                         std::int64_t code, const base::Error& err) {
    return Finish(*this, category, action, start, code, err);
  });
}

base::Result<EventCloser> StartEventOrWarn(EventLogger& logger, std::string_view category,
                                           std::string_view action) {
  auto closer = logger.StartEvent(category, action);
  if (!closer) {
    base::LogWarn("Failed to start {}/{} event: {}", category, action, closer.error().Message());
  }
  return closer;
}

void EndEvent(const base::Result<EventCloser>& closer, std::string_view category,
              std::string_view action, std::int64_t code, const base::Error& step_err) {
  // Without a started line there is no final line either; the failure was already reported at the
  // start.
  if (!closer) return;
  if (step_err) {
    // A code carried by the error replaces the caller's. If it is 0, the closer refuses it and the
    // warning below is logged.
    if (const Error* coded = base::As<Error>(step_err)) code = coded->ErrorCode;
    if (base::Error err = (*closer)(code, step_err)) {
      base::LogWarn("Failed to fail {}/{} event: {}", category, action, err.Message());
    }
    return;
  }
  if (base::Error err = (*closer)(0, {})) {
    base::LogWarn("Failed to complete {}/{} event: {}", category, action, err.Message());
  }
}

base::Error EventLogger::Wrap(std::string_view category, std::string_view action, std::int64_t code,
                              const std::function<base::Error()>& step) {
  auto closer = StartEventOrWarn(*this, category, action);
  // The step runs even if the started line could not be written.
  base::Error step_err = step();
  EndEvent(closer, category, action, code, step_err);
  return step_err;
}

base::Error PendingEventLogger::WriteEvent(const Event& event) {
  events_.push_back(event);
  return {};
}

// Passes the events to WriteEvent as they are, so no clock is read again. The kept events stay,
// and a second call would write them again; after a failure the lines before it are already in the
// target.
base::Error PendingEventLogger::WriteTo(EventLogger& target) const {
  for (const Event& event : events_) {
    if (base::Error err = target.WriteEvent(event)) return err;
  }
  return {};
}

base::Error WithErrorCode(const base::Error& err, std::int64_t code) {
  return base::WithPayload(err.Message(), Error{code});
}

base::Result<std::unique_ptr<EventLogger>> NewEventLogger(
    base::FileSystem& fs, std::string module_name, const VersionInfo* version,
    std::string vendor_name, std::string vendor_version, const std::string& path) {
  // The module is checked first, so its message wins when both identities are incomplete. The
  // version pointer is stored as it is and must stay valid as long as the logger.
  if (module_name.empty() || version == nullptr) {
    return base::NewError("module information is not complete");
  }
  if (vendor_name.empty() || vendor_version.empty()) {
    return base::NewError("vendor information is not complete");
  }
  std::string file_path = path;
  std::string dir;
  if (file_path.empty()) {
    auto exe_dir = ExecutableDir();
    if (!exe_dir) return exe_dir.error();
    dir = *exe_dir;
    file_path = dir + "/" + kEventsFileName;
  } else {
    dir = DirOf(file_path);
  }
  // Other Stat errors are passed over here; the open below then decides.
  if (auto info = fs.Stat(dir); !info && base::Is(info.error(), base::kNotExist)) {
    if (base::Error err = fs.MkdirAll(dir, kEventsDirMode)) return err;
  }
  // O_APPEND puts new lines after those already there, also when other processes write to the
  // file.
  auto file = fs.OpenFile(file_path, O_WRONLY | O_CREAT | O_APPEND, kEventsFileMode);
  if (!file) return file.error();
  return std::unique_ptr<EventLogger>(std::make_unique<FileEventLogger>(
      Module{std::move(module_name), version},
      VendorSystem{std::move(vendor_name), std::move(vendor_version)}, std::move(*file)));
}

void CloseEvents(EventLogger& logger) {
  if (base::Error err = logger.Close()) {
    base::LogError("failed to close event log: {}", err.Message());
  }
}

void TEST_SetEventClock(std::function<EventClockReading()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_test_clock = std::move(clock);
}

}  // namespace agent::ovra
