// The job framework's basic interfaces. An operation starts by performing an `Action` with an
// `ActionHandler`; the action returns a `Job` through which the operation can be cancelled and
// described, and the handler's `Completed` is called once with the operation's error (empty on
// success). Jobs and descriptive entities carry process-wide unique ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/system/non_copyable.h"

namespace Async {

// What an entity says about itself: an error site and a text.
struct Description {
  Common::LineTag site;
  std::u16string text;
};

// The next value of the process-wide counter that jobs and descriptive entities share.
uint32_t NextEntityId();

class DescriptiveEntity : public Common::NonCopyable {
 public:
  virtual ~DescriptiveEntity() = default;
  virtual Description Describe() = 0;
  virtual uint32_t GetId() = 0;
};

class DescriptiveEntityBase : public DescriptiveEntity {
 public:
  DescriptiveEntityBase() : id_(NextEntityId()) {}
  uint32_t GetId() override { return id_; }

 private:
  const uint32_t id_;
};

// A fixed description.
class CommonDescriptiveEntity : public DescriptiveEntityBase {
 public:
  CommonDescriptiveEntity(const Common::LineTag& site, std::u16string text)
      : description_{site, std::move(text)} {}
  Description Describe() override { return description_; }

 private:
  const Description description_;
};

class Job : public DescriptiveEntity {
 public:
  virtual void Cancel() = 0;
};

// Describes itself as "ASYNC: Unidentified job.".
class BaseJob : public Job {
 public:
  BaseJob() : id_(NextEntityId()) {}
  Description Describe() override;
  uint32_t GetId() override { return id_; }

 private:
  const uint32_t id_;
};

class ActionHandler : public Common::NonCopyable {
 public:
  virtual ~ActionHandler() = default;
  virtual void Completed(const Common::Error& error) = 0;
};

class Action : public Common::NonCopyable {
 public:
  virtual ~Action() = default;
  // The handler must live until its Completed has been called.
  virtual std::shared_ptr<Job> Perform(ActionHandler& handler) = 0;
};

// Work run on a thread of the framework.
class ThreadTask : public Common::NonCopyable {
 public:
  virtual ~ThreadTask() = default;
  virtual void Execute() = 0;
  // Asks work that is executing to stop early.
  virtual void Cancel() = 0;
};

// Calls the handler at once with `error` and returns no job.
std::shared_ptr<Job> CompleteAtOnce(ActionHandler& handler,
                                    const Common::Error& error = Common::Error());

}  // namespace Async
