// A maintenance operation that rewrites an archive's metadata, with its run state, its result and
// its handlers. `Execute` runs it and returns a copy of the result (errors come back as values;
// only a `Common::Error` thrown by the run is caught, as 0x170803 with the thrown one as cause).
// `Stop` and `Cancel` may come from any thread while `Execute` runs on its own: a run never starts
// once either is seen, and one that was running ends stopped or canceled with its own result as the
// cause; either stays in force for every later `Execute`. Handlers are borrowed and must outlive
// the operation.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/archive/block/archive_options.h"
#include "plugin/archive/block/operation_handlers.h"

namespace ArchiveApi {

inline constexpr uint32_t kOperationStoppedError = 0x170801;
inline constexpr uint32_t kOperationCanceledError = 0x170802;
inline constexpr uint32_t kOperationAbortedError = 0x170803;

// The levels the event handler receives an outcome at.
inline constexpr int32_t kOutcomeCompleted = 2;
inline constexpr int32_t kOutcomeStopped = 3;  // stopped or canceled
inline constexpr int32_t kOutcomeFailed = 4;

class Operation {
 public:
  virtual ~Operation() = default;
  virtual Common::Error Execute() = 0;
  virtual void Stop() = 0;
  virtual void Cancel() = 0;
  // Null: the process-wide default.
  virtual void SetProgressHandler(ProgressHandler* handler) = 0;
  virtual void SetEventHandler(EventHandler* handler) = 0;
  virtual void SetFilter(Filter* filter) = 0;
  virtual ArchiveOptions& Options() = 0;
};

class OperationImpl : public virtual Operation {
 public:
  enum State : uint32_t {
    kCreated = 0,
    kRunning = 1,
    kFinished = 2,  // successfully or not; may run again
    kStopped = 3,
    kCanceled = 4,
  };

  Common::Error Execute() override;
  void Stop() override { state_.store(kStopped); }
  void Cancel() override { state_.store(kCanceled); }
  void SetProgressHandler(ProgressHandler* handler) override;
  void SetEventHandler(EventHandler* handler) override;
  void SetFilter(Filter* filter) override;

  State GetState() const { return static_cast<State>(state_.load()); }
  ProgressHandler& GetProgressHandler() const { return *progress_handler_; }
  EventHandler& GetEventHandler() const { return *event_handler_; }
  Filter& GetFilter() const { return *filter_; }

 protected:
  // The run itself; code 0 on success.
  virtual Common::Error DoExecute() = 0;

 private:
  // The outcome of the state the run left, reported to the event handler; returns its level.
  int32_t PrepareError();

  Common::Error result_;
  std::atomic<uint32_t> state_{kCreated};
  ProgressHandler* progress_handler_ = &GetDefaultProgressHandler();
  EventHandler* event_handler_ = &GetDefaultEventHandler();
  Filter* filter_ = &GetDefaultFilter();
};

}  // namespace ArchiveApi
