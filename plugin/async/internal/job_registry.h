// The job registry: each performed action gets an execution record that is at the same time the
// action's completion handler, the job the caller holds and the owner of the job control that
// drives the action. A registry is shut down exactly once (hard: its running records are
// cancelled), completes the shutdown's handler when the last of them has completed, and must be
// shut down before it is destroyed. The registry's lock is never held while client code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/async/internal/job.h"
#include "plugin/async/internal/job_control.h"
#include "plugin/foundation/threads/mutex.h"

namespace Async {

namespace Detail {

class JobRegistryBase {
 public:
  class ExecutionRecord : public ActionHandler,
                          public BaseJob,
                          public std::enable_shared_from_this<ExecutionRecord> {
   public:
    explicit ExecutionRecord(JobRegistryBase& registry) : registry_(registry) {}
    // Called once by the record's control: tells the client, then leaves the registry.
    void Completed(const Common::Error& error) override;
    void Cancel() override { control_.Cancel(); }
    virtual void NotifyClient(const Common::Error& error) = 0;

   private:
    friend class JobRegistryBase;
    JobRegistryBase& registry_;
    std::list<std::shared_ptr<ExecutionRecord>>::iterator position_;
    JobControl control_;
    bool unregistered_ = false;
  };

  explicit JobRegistryBase(DescriptiveEntity& owner) : owner_(owner) {}
  ~JobRegistryBase();

  // Performs the action for the record; refused (the record completed at once with 0xf90004 ->
  // 0xf90017) once the registry is being stopped. Returns the record's job side.
  std::shared_ptr<Job> Perform(Action& action, std::shared_ptr<ExecutionRecord> record);
  // Takes over the running records (hard: cancels them in registration order) and completes
  // `handler` when the last has completed. A second call completes its handler with 0xf90001 and
  // returns null.
  std::shared_ptr<Job> Shutdown(ActionHandler& handler, bool hard);

 private:
  class ShutdownJob;
  void RemoveRecord(ExecutionRecord& record);

  DescriptiveEntity& owner_;
  Mutex lock_;
  std::list<std::shared_ptr<ExecutionRecord>> records_;  // guarded by lock_
  std::shared_ptr<ShutdownJob> shutdown_;                // guarded by lock_; set once
};

}  // namespace Detail

template <class T>
class JobRegistry : public Detail::JobRegistryBase {
 public:
  class CompletionHandler : public Common::NonCopyable {
   public:
    virtual ~CompletionHandler() = default;
    virtual void Completed(const Common::Error& error, const T& data) = 0;
  };

  class ClientExecutionRecord : public ExecutionRecord {
   public:
    ClientExecutionRecord(JobRegistry& registry, T data, CompletionHandler& handler)
        : ExecutionRecord(registry), data_(std::move(data)), handler_(handler) {}
    void NotifyClient(const Common::Error& error) override { handler_.Completed(error, data_); }

   private:
    const T data_;
    CompletionHandler& handler_;
  };

  using Detail::JobRegistryBase::JobRegistryBase;

  std::shared_ptr<Job> Perform(Action& action, T data, CompletionHandler& handler) {
    return JobRegistryBase::Perform(
        action, std::make_shared<ClientExecutionRecord>(*this, std::move(data), handler));
  }
};

}  // namespace Async
